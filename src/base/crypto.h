// Secure random values, digests, encodings and comparison.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::base {

// n bytes from the system's cryptographically secure random source.
Result<std::string> RandomBytes(size_t n);
// n random bytes as 2n lower-case hexadecimal characters.
Result<std::string> RandomHex(size_t n);
// 26 characters of the RFC 4648 base32 alphabet (A–Z, 2–7), each from one random byte
// reduced modulo 32: 130 random bits.
Result<std::string> RandomBase32Id();

std::array<uint8_t, 32> Sha256(std::string_view data);
std::string HexEncode(std::string_view bytes);

// RFC 4648 URL-safe alphabet without padding.
std::string Base64URLEncode(std::string_view bytes);
// Rejects padding, the standard alphabet's "+" and "/", and non-canonical trailing bits.
Result<std::string> Base64URLDecode(std::string_view text);

// Compares in time independent of where a and b differ (their lengths may leak).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace corvane::base
