#include "base/utf8.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstring>

namespace corvane::base {

std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  uint8_t b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  size_t len;
  char32_t r;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < len) return {kRuneError, 1};
  for (size_t i = 1; i < len; ++i) {
    uint8_t b = p[i];
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  return {r, len};
}

std::pair<char32_t, size_t> DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  size_t start = s.size() - 1;
  // A code point is at most four bytes: look back over continuation bytes.
  size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > limit && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
  auto [r, n] = DecodeRune(s.substr(start));
  if (start + n != s.size()) return {kRuneError, 1};
  return {r, n};
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto [r, n] = DecodeRune(s.substr(i));
    if (r == kRuneError && n == 1) return false;
    i += n;
  }
  return true;
}

namespace {
template <bool kCollapseRuns>
std::string Repair(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  bool in_bad_run = false;
  while (i < s.size()) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      out += s[i++];
      in_bad_run = false;
      continue;
    }
    auto [r, n] = DecodeRune(s.substr(i));
    if (r == kRuneError && n == 1) {
      if (!kCollapseRuns || !in_bad_run) out += kReplacementChar;
      in_bad_run = true;
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    in_bad_run = false;
    i += n;
  }
  return out;
}
}  // namespace

std::string RepairUTF8(std::string_view s) { return Repair<false>(s); }
std::string ToValidUTF8(std::string_view s) { return Repair<true>(s); }

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) i += DecodeRune(s.substr(i)).second;
  return count;
}

std::string_view TruncateRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += DecodeRune(s.substr(i)).second;
  return s.substr(0, i);
}

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  AppendLowerUnicode(out, s);
  return out;
}

namespace {
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;
}  // namespace

void AppendLowerUnicode(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size());
  size_t i = 0;
  while (i < s.size()) {
    // ASCII, most of any text, goes eight bytes at a time.
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & kHighBits) != 0) break;
      // In bytes below 0x80 these sums carry into no neighbour: the high bit of a byte says
      // whether it is at least 'A', or more than 'Z'.
      const uint64_t upper =
          (word + kOnes * (0x80 - 'A')) & ~(word + kOnes * (0x7F - 'Z')) & kHighBits;
      word |= upper >> 2;  // 0x80 >> 2 is the case bit 0x20
      char lowered[8];
      std::memcpy(lowered, &word, 8);
      out.append(lowered, 8);
    }
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      ++i;
      continue;
    }
    auto [r, n] = DecodeRune(s.substr(i));
    if (r == kRuneError && n == 1) {
      out += s[i++];
      continue;
    }
    AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
    i += n;
  }
}

}  // namespace corvane::base
