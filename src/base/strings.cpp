/*
 * Text helpers: whitespace trimming and splitting that decode UTF-8 runes through DecodeRune and
 * recognise Unicode spaces, byte-wise ASCII case folding, quoting for display, and HTML escaping.
 * Trimming and splitting return views into the caller's string, which must outlive them.
 */
#include "base/strings.h"

#include <cstdint>

#include "base/utf8.h"

namespace corvane::base {

namespace {

// Tab through carriage return, space, and the Unicode spaces, including the line and paragraph
// separators; U+2000 to U+200A are tested as one range.
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    auto [r, n] = DecodeRune(s.substr(begin));
    if (!IsSpaceRune(r)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    // The end is found by decoding the last rune of the remaining window, so a three-byte U+3000
    // at the end removes three bytes.
    auto [r, n] = DecodeLastRune(s.substr(begin, end - begin));
    if (!IsSpaceRune(r)) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Bytes outside A to Z compare exactly, so non-ASCII letters of different case never match.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size()) {
      auto [r, n] = DecodeRune(s.substr(i));
      if (!IsSpaceRune(r)) break;
      i += n;
    }
    size_t start = i;
    while (i < s.size()) {
      auto [r, n] = DecodeRune(s.substr(i));
      if (IsSpaceRune(r)) break;
      i += n;
    }
    // Only non-empty runs are kept: "a", ideographic space, "b" with spaces around gives ["a",
    // "b"], and an all-space string gives none.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = DecodeRune(s.substr(i));
    // A rune error of length one, meaning a byte that does not decode, is shown as \xHH; for
    // example, 0xFF becomes "\xff".
    if (r == kRuneError && n == 1) {
      out += "\\x";
      out += kHex[static_cast<uint8_t>(s[i]) >> 4];
      out += kHex[static_cast<uint8_t>(s[i]) & 15];
      ++i;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          out += kHex[r >> 4];
          out += kHex[r & 15];
        } else if ((r >= 0x80 && r < 0xA0) || r == 0xAD || r == 0x2028 || r == 0x2029 ||
                   r == 0xFEFF) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          out += buf;
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string EscapeHTML(std::string_view text) {
  std::string repaired = RepairUTF8(text);
  std::string out;
  out.reserve(repaired.size());
  for (char c : repaired) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      // Both quote kinds are escaped so that the result may also stand inside a quoted attribute
      // value.
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\0':
        out += kReplacementChar;
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace corvane::base
