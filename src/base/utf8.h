// UTF-8 decoding, validation and repair.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::base {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// The first code point of s and its length in bytes. Invalid or truncated sequences give
// (kRuneError, 1); an empty s gives (kRuneError, 0). Surrogates and overlong forms are invalid.
std::pair<char32_t, size_t> DecodeRune(std::string_view s);
// The last code point of s and its length, with DecodeRune's rules.
std::pair<char32_t, size_t> DecodeLastRune(std::string_view s);

bool ValidUTF8(std::string_view s);

// Every invalid byte replaced by U+FFFD (what JSON encoders do).
std::string RepairUTF8(std::string_view s);
// Each maximal run of invalid bytes replaced by one U+FFFD (for process output).
std::string ToValidUTF8(std::string_view s);

// Appends the UTF-8 form of r.
void AppendRune(std::string& out, char32_t r);

// Number of code points (invalid bytes count one each).
size_t RuneCount(std::string_view s);
// The prefix of s holding at most n code points.
std::string_view TruncateRunes(std::string_view s, size_t n);

// Unicode simple lower-case mapping per code point; invalid bytes are kept as they are.
std::string ToLowerUnicode(std::string_view s);
// ToLowerUnicode(s) appended to out, so that a caller lowering many texts can reuse one buffer.
void AppendLowerUnicode(std::string& out, std::string_view s);

}  // namespace corvane::base
