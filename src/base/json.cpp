#include "base/json.h"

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
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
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

template <typename J>
Result<J> Parse(std::string_view text) {
  try {
    return J::parse(text);
  } catch (const typename J::exception& e) {
    return InvalidArgument(e.what());
  }
}

}  // namespace

std::string EncodeWire(const Json& value) { return Encode(value, -1); }
std::string EncodeWire(const OrderedJson& value) { return Encode(value, -1); }
std::string EncodeFile(const Json& value) { return Encode(value, 2); }
std::string EncodeFile(const OrderedJson& value) { return Encode(value, 2); }

Result<Json> ParseJson(std::string_view text) { return Parse<Json>(text); }
Result<OrderedJson> ParseOrderedJson(std::string_view text) { return Parse<OrderedJson>(text); }

}  // namespace corvane::base
