// A small HTML template with contextual escaping, for the panel page.
//
// A template is HTML text with fields written {{.Name}}. Parse works out where each field lands
// and fixes its escaping there:
//   - in element text: HTML-escaped (& < > " ' as character references);
//   - inside a quoted attribute value: escaped the same way;
//   - in the code of a <script> element: written as a double-quoted script string literal, with
//     < > & U+2028 U+2029 as \u escapes, so that no value can end the element or the string.
// Fields anywhere else (tag and attribute names, unquoted values, event-handler, style and URL
// attributes, inside script strings or comments, in <style>, in HTML comments) make Parse fail:
// those places have no escaping here that would make an outside value harmless. Invalid UTF-8 in
// a value is replaced by U+FFFD.
//
// Thread-safety: a parsed template is immutable; Render may run concurrently.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvane::panel {

class PageTemplate {
 public:
  // Errors (kInvalidArgument, "template: ..."): an unclosed or unsupported action ({{ without }},
  // anything but {{.Name}}), a field in a place listed above as refused.
  static base::Result<PageTemplate> Parse(std::string_view text);

  // The whole page, or an error ("template: no value for field Name") and nothing else.
  base::Result<std::string> Render(const std::map<std::string, std::string>& data) const;

 private:
  enum class Escape { kHTML, kScriptString };
  struct Piece {
    std::string literal;  // written before the field
    std::string field;    // empty for the trailing literal
    Escape escape = Escape::kHTML;
  };

  std::vector<Piece> pieces_;
};

}  // namespace corvane::panel
