/*
 * Thin helpers over OpenSSL: random bytes and identifiers from RAND_bytes, SHA-256, unpadded
 * URL-safe Base64 in both directions, and a comparison whose timing does not depend on where
 * equal-length inputs differ. RandomHex and RandomBase32Id build on RandomBytes and pass on its
 * error unchanged.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace corvane::base {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // When n is zero, RAND_bytes is not called and the empty string is returned.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Internal("secure random source failed");
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // The high nibble comes first, so the byte 0xA5 becomes "a5".
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

Result<std::string> RandomHex(size_t n) {
  auto bytes = RandomBytes(n);
  if (!bytes) return bytes.error();
  return HexEncode(*bytes);
}

Result<std::string> RandomBase32Id() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  auto bytes = RandomBytes(26);
  if (!bytes) return bytes.error();
  std::string out;
  // Each of the 26 bytes yields one letter. 256 is a multiple of 32, so every letter is equally
  // likely.
  for (unsigned char c : *bytes) out += kAlphabet[c % 32];
  return out;
}

std::array<uint8_t, 32> Sha256(std::string_view data) {
  std::array<uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return digest;
}

std::string Base64URLEncode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Reserves ceil(4n/3) characters. Example: n=4 gives (16+2)/3 = 6, which is four characters for
  // the full group and two for the leftover byte.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  // No padding is added: one leftover byte gives two characters, and two leftover bytes give
  // three.
  if (rest == 1) {
    uint32_t v = at(i) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> Base64URLDecode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // The encoder never produces a length that leaves a remainder of 1 when divided by 4, because a
  // single 6-bit character cannot hold a whole byte.
  if (text.size() % 4 == 1) return InvalidArgument("illegal base64 data: bad length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = value(text[i]);
    if (v < 0) return InvalidArgument("illegal base64 data at input byte " + std::to_string(i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // A byte is emitted once 8 bits have collected. Example: "QQ" gives 12 bits, so one byte 0x41
    // is emitted and 4 zero bits are left over.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The leftover bits must be zero, so each byte string has exactly one accepted encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return InvalidArgument("illegal base64 data: non-zero trailing bits");
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Inputs of different sizes return false early, so the length itself is not hidden. Two empty
  // inputs compare equal without calling CRYPTO_memcmp.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace corvane::base
