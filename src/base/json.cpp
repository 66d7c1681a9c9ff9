#include "base/json.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <cstdint>
#include <cstring>

namespace corvane::base {

namespace {

// Escapes the characters that must not appear raw in the wire form. They can only occur
// inside JSON strings, so a pass over the serialised text is exact.
std::string EscapeHTMLSafe(std::string text) {
  size_t extra = 0;
  for (char c : text) {
    if (c == '<' || c == '>' || c == '&') extra += 5;
  }
  if (extra == 0 && text.find("\xE2\x80") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + extra);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\xE2':
        if (i + 2 < text.size() && text[i + 1] == '\x80' &&
            (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
          out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        [[fallthrough]];
      default:
        out += c;
    }
  }
  return out;
}

template <typename J>
std::string Encode(const J& value, int indent) {
  return EscapeHTMLSafe(value.dump(indent, ' ', false, J::error_handler_t::replace));
}

// The length of the well-formed UTF-8 sequence at the start of s (lead byte >= 0x80), or 0:
// no overlong forms, no surrogates, nothing above U+10FFFF.
size_t utf8SequenceLength(std::string_view s) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto continuation = [&](size_t i) { return i < s.size() && (at(i) & 0xC0) == 0x80; };
  unsigned char lead = at(0);
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!continuation(1) || !continuation(2)) return 0;
    if (lead == 0xE0 && at(1) < 0xA0) return 0;  // overlong
    if (lead == 0xED && at(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
    if (lead == 0xF0 && at(1) < 0x90) return 0;  // overlong
    if (lead == 0xF4 && at(1) > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// The bytes that the string writer below must look at: control characters, '"', '\\', '<', '>',
// '&' and everything above 0x7F. For the eight bytes at p, a mask with the high bit of such bytes
// set; bits above the lowest set one may be false alarms, the lowest is exact.
uint64_t specialBytes(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  auto below = [&](uint64_t v, unsigned char n) { return (v - kOnes * n) & ~v & kHighs; };
  uint64_t mask = (w & kHighs) | below(w, 0x20);
  for (char c : {'"', '\\', '<', '>', '&'})
    mask |= below(w ^ (kOnes * static_cast<unsigned char>(c)), 1);
  return mask;
}

// The index of the first byte at or after i that the string writer must look at, found a block
// at a time; a last block shorter than a whole one is left to the caller, so the answer may
// also be a plain byte among the last few.
size_t skipPlainBytes(std::string_view s, size_t i) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  while (i + 16 <= s.size()) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // Signed: the bytes above 0x7F count as below the space as well.
    __m128i special = _mm_cmplt_epi8(v, space);
    for (char c : {'"', '\\', '<', '>', '&'}) {
      special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
    }
    if (int mask = _mm_movemask_epi8(special); mask != 0) {
      return i + static_cast<size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    }
    i += 16;
  }
#endif
  // The mask is read in memory order on little-endian machines only.
  if constexpr (std::endian::native == std::endian::little) {
    while (i + 8 <= s.size()) {
      if (uint64_t special = specialBytes(s.data() + i); special != 0) {
        return i + static_cast<size_t>(std::countr_zero(special)) / 8;
      }
      i += 8;
    }
  }
  return i;
}

// Appends s as a wire-form JSON string: bytes that need no escape are copied in runs. False
// (and out unchanged) when s is not valid UTF-8, whose replacement is left to the library.
bool appendWireString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t mark = out.size();
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size();) {
    i = skipPlainBytes(s, i);
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = utf8SequenceLength(s.substr(i));
      if (n == 0) {
        out.resize(mark);
        return false;
      }
      if (n == 3 && c == 0xE2 && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
        out.append(s, run, i - run);
        out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        run = i + 3;
      }
      i += n;
      continue;
    }
    const char* escape = nullptr;
    switch (c) {
      case '"':
        escape = "\\\"";
        break;
      case '\\':
        escape = "\\\\";
        break;
      case '\b':
        escape = "\\b";
        break;
      case '\t':
        escape = "\\t";
        break;
      case '\n':
        escape = "\\n";
        break;
      case '\f':
        escape = "\\f";
        break;
      case '\r':
        escape = "\\r";
        break;
      case '<':
        escape = "\\u003c";
        break;
      case '>':
        escape = "\\u003e";
        break;
      case '&':
        escape = "\\u0026";
        break;
      default:
        if (c >= 0x20) {
          ++i;
          continue;
        }
    }
    out.append(s, run, i - run);
    if (escape != nullptr) {
      out += escape;
    } else {
      const char control[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(control, sizeof control);
    }
    run = ++i;
  }
  out.append(s, run, s.size() - run);
  out += '"';
  return true;
}

// The wire form written in one pass; the same text as Encode(value, -1), which serves as the
// fallback for what this does not write itself (numbers, binary values, invalid UTF-8).
template <typename J>
void appendWire(std::string& out, const J& value) {
  switch (value.type()) {
    case J::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.cbegin(); it != value.cend(); ++it) {
        if (!first) out += ',';
        first = false;
        if (!appendWireString(out, it.key())) out += Encode(J(it.key()), -1);
        out += ':';
        appendWire(out, it.value());
      }
      out += '}';
      return;
    }
    case J::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        appendWire(out, element);
      }
      out += ']';
      return;
    }
    case J::value_t::string:
      if (appendWireString(out, value.template get_ref<const std::string&>())) return;
      break;
    case J::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case J::value_t::null:
      out += "null";
      return;
    default:
      break;
  }
  out += Encode(value, -1);
}

template <typename J>
std::string EncodeWireForm(const J& value) {
  std::string out;
  appendWire(out, value);
  return out;
}

template <typename J>
Result<J> Parse(std::string_view text) {
  try {
    return J::parse(text);
  } catch (const typename J::exception& e) {
    return InvalidArgument(e.what());
  }
}

}  // namespace

std::string EncodeWire(const Json& value) { return EncodeWireForm(value); }
std::string EncodeWire(const OrderedJson& value) { return EncodeWireForm(value); }
std::string EncodeFile(const Json& value) { return Encode(value, 2); }
std::string EncodeFile(const OrderedJson& value) { return Encode(value, 2); }

Result<Json> ParseJson(std::string_view text) { return Parse<Json>(text); }
Result<OrderedJson> ParseOrderedJson(std::string_view text) { return Parse<OrderedJson>(text); }

}  // namespace corvane::base
