/*
 * Parse splits the text at each {{.Name}} action into pieces, each holding the literal before it
 * and the field name, and builds a copy in which every field is a single kFieldMark byte.
 * ContextScanner walks that copy through simplified HTML and script tokenizer states and, for each
 * mark in order, either picks HTML or script-string escaping or fails. Parse writes these choices
 * back onto the pieces by position. Render then concatenates each literal with its field's value,
 * escaped as chosen, and fails as a whole if any value is missing.
 */
#include "panel/page_template.h"

#include <algorithm>
#include <cctype>

#include "base/json.h"
#include "base/utf8.h"

namespace corvane::panel {

namespace {

// Stands for a field while the HTML around it is scanned; refused in literal text.
constexpr char kFieldMark = '\x01';

base::Error TemplateError(const std::string& what) {
  return base::InvalidArgument("template: " + what);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool IsNameStart(char c) { return IsAlpha(c) || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || std::isdigit(static_cast<unsigned char>(c)); }

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The slice is lowercased before comparing, so prefix must already be lowercase; "</SCRIPT"
// matches "script".
bool StartsWithFold(std::string_view s, size_t at, std::string_view prefix) {
  return s.size() - at >= prefix.size() && Lower(s.substr(at, prefix.size())) == prefix;
}

// Attributes whose value is code, style or a URL: an outside value there needs more than
// HTML escaping to be harmless.
bool UnsafeAttribute(const std::string& name) {
  static constexpr std::string_view kURLAttributes[] = {
      "href", "src",      "action",     "formaction", "srcset",   "poster",
      "cite", "data",     "background", "xlink:href", "manifest", "codebase",
      "ping", "longdesc", "usemap",     "icon",       "style"};
  // Every name starting with "on" counts as an event handler, including names such as "open".
  if (name.size() >= 2 && name.compare(0, 2, "on") == 0) return true;
  return std::find(std::begin(kURLAttributes), std::end(kURLAttributes), name) !=
         std::end(kURLAttributes);
}

// Invalid UTF-8 is repaired first. Each byte is then mapped on its own, which leaves multi-byte
// characters intact because none of their bytes equals one of the ASCII cases below.
std::string HTMLEscape(std::string_view value) {
  std::string repaired = base::RepairUTF8(value);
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
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\0':
        out += base::kReplacementChar;
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The wire encoding of a JSON string is a script string literal that cannot end its element:
// < > & U+2028 U+2029 come out as \u escapes.
std::string ScriptString(std::string_view value) {
  return base::EncodeWire(base::Json(base::RepairUTF8(value)));
}

enum class State {
  kText,
  kRCData,  // <title>, <textarea>: text up to the matching end tag
  kTagName,
  kInTag,
  kAttrName,
  kAfterAttrName,
  kBeforeAttrValue,
  kAttrValueDouble,
  kAttrValueSingle,
  kAttrValueUnquoted,
  kComment,       // <!-- ... -->
  kBogusComment,  // <!...>, <?...>, </ not followed by a letter
  kStyle,
  kScript,
  kScriptDouble,
  kScriptSingle,
  kScriptTemplate,
  kScriptLineComment,
  kScriptBlockComment,
};

// Walks the page with each field replaced by kFieldMark and reports, for every field in order,
// how it must be escaped.
class ContextScanner {
 public:
  explicit ContextScanner(std::string_view page) : s_(page) {}

  // Pushes exactly one entry per mark, in page order, so script_fields[k] belongs to the k-th
  // field. It stops at the first error. i_ is a member so that step can move it past
  // multi-character tokens and the loop continues after them.
  base::Status Scan(std::vector<bool>& script_fields) {
    for (i_ = 0; i_ < s_.size(); ++i_) {
      char c = s_[i_];
      if (c == kFieldMark) {
        auto in_script = field();
        if (!in_script) return in_script.error();
        script_fields.push_back(*in_script);
        continue;
      }
      if (auto st = step(c); !st) return st;
    }
    return base::Ok();
  }

 private:
  // False means HTML escaping and true means script-string escaping. Unquoted attribute values,
  // tag names and attribute names fall to the default case and are refused.
  base::Result<bool> field() {
    switch (state_) {
      case State::kText:
      case State::kRCData:
        return false;
      case State::kAttrValueDouble:
      case State::kAttrValueSingle:
        if (UnsafeAttribute(attr_)) {
          return TemplateError("field in attribute \"" + attr_ + "\" of <" + tag_ + ">");
        }
        return false;
      case State::kScript:
        return true;
      case State::kScriptDouble:
      case State::kScriptSingle:
      case State::kScriptTemplate:
        return TemplateError("field inside a script string of <" + tag_ + ">");
      case State::kComment:
      case State::kBogusComment:
      case State::kScriptLineComment:
      case State::kScriptBlockComment:
        return TemplateError("field inside a comment");
      case State::kStyle:
        return TemplateError("field inside <style>");
      default:
        return TemplateError("field inside a tag outside a quoted attribute value");
    }
  }

  // True at "</name" followed by the end of a tag name.
  bool atEndTag(std::string_view name) const {
    // Example: at "</style>" or "</STYLE " this is true; at "</styles" it is false because the
    // name does not end there.
    size_t at = i_ + 2;
    if (s_.compare(i_, 2, "</") != 0 || !StartsWithFold(s_, at, name)) return false;
    at += name.size();
    return at == s_.size() || IsSpace(s_[at]) || s_[at] == '/' || s_[at] == '>';
  }

  void beginTag(bool closing) {
    closing_ = closing;
    tag_.clear();
    state_ = State::kTagName;
  }

  // Names are lowercased, so <SCRIPT> also enters script mode. A closing tag always returns to
  // text. rcdata_tag_ is remembered so that only </title> ends a title and only </textarea> ends a
  // textarea.
  void endTag() {
    std::string name = Lower(tag_);
    state_ = State::kText;
    if (closing_) return;
    if (name == "script") state_ = State::kScript;
    if (name == "style") state_ = State::kStyle;
    if (name == "title" || name == "textarea") {
      state_ = State::kRCData;
      rcdata_tag_ = name;
    }
  }

  base::Status step(char c) {
    switch (state_) {
      case State::kText:
        if (c != '<') break;
        // i_ moves to the last '-', and the loop's increment then resumes after "<!--".
        if (s_.compare(i_, 4, "<!--") == 0) {
          state_ = State::kComment;
          i_ += 3;
        } else if (i_ + 1 < s_.size() && IsAlpha(s_[i_ + 1])) {
          beginTag(false);
        } else if (i_ + 2 < s_.size() && s_[i_ + 1] == '/' && IsAlpha(s_[i_ + 2])) {
          beginTag(true);
          // Moves onto '/', so the loop's increment lands on the letter and that letter starts
          // tag_.
          ++i_;
        } else if (i_ + 1 < s_.size() &&
                   (s_[i_ + 1] == '!' || s_[i_ + 1] == '?' || s_[i_ + 1] == '/')) {
          state_ = State::kBogusComment;
        }
        break;
      case State::kRCData:
        // Inside title or textarea, any other '<' is plain text.
        if (c == '<' && atEndTag(rcdata_tag_)) {
          beginTag(true);
          ++i_;
        }
        break;
      case State::kTagName:
        if (IsSpace(c) || c == '/') {
          state_ = State::kInTag;
        } else if (c == '>') {
          endTag();
        } else {
          tag_ += c;
        }
        break;
      case State::kInTag:
      case State::kAfterAttrName:
        if (c == '>') {
          endTag();
        } else if (c == '=' && state_ == State::kAfterAttrName) {
          state_ = State::kBeforeAttrValue;
        } else if (c == '/') {
          state_ = State::kInTag;
        } else if (!IsSpace(c)) {
          // Names are kept lowercase so that UnsafeAttribute matches regardless of case; HREF
          // becomes href.
          attr_ = Lower(std::string_view(&c, 1));
          state_ = State::kAttrName;
        }
        break;
      case State::kAttrName:
        if (c == '=') {
          state_ = State::kBeforeAttrValue;
        } else if (c == '>') {
          endTag();
        } else if (IsSpace(c)) {
          state_ = State::kAfterAttrName;
        } else if (c == '/') {
          state_ = State::kInTag;
        } else {
          attr_ += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        break;
      case State::kBeforeAttrValue:
        if (c == '"') {
          state_ = State::kAttrValueDouble;
        } else if (c == '\'') {
          state_ = State::kAttrValueSingle;
        } else if (c == '>') {
          endTag();
        } else if (!IsSpace(c)) {
          state_ = State::kAttrValueUnquoted;
        }
        break;
      case State::kAttrValueDouble:
        if (c == '"') state_ = State::kInTag;
        break;
      case State::kAttrValueSingle:
        if (c == '\'') state_ = State::kInTag;
        break;
      case State::kAttrValueUnquoted:
        if (IsSpace(c)) state_ = State::kInTag;
        // An unquoted value also ends at '>', which closes the tag.
        if (c == '>') endTag();
        break;
      case State::kComment:
        // i_ moves to the final '>', so scanning resumes after "-->".
        if (s_.compare(i_, 3, "-->") == 0) {
          state_ = State::kText;
          i_ += 2;
        }
        break;
      case State::kBogusComment:
        if (c == '>') state_ = State::kText;
        break;
      case State::kStyle:
        if (c == '<' && atEndTag("style")) {
          beginTag(true);
          ++i_;
        }
        break;
      case State::kScript:
      case State::kScriptDouble:
      case State::kScriptSingle:
      case State::kScriptTemplate:
      case State::kScriptLineComment:
      case State::kScriptBlockComment:
        return scriptStep(c);
    }
    return base::Ok();
  }

  // Script elements end at "</script" whatever the code around it; "<!--" in them switches the
  // HTML parser into a mode where they may not, so it is refused.
  base::Status scriptStep(char c) {
    // The end tag is checked in every script state, so "</script" inside a script string or
    // comment still ends the element, just as the HTML parser treats it.
    if (c == '<') {
      if (atEndTag("script")) {
        beginTag(true);
        ++i_;
        return base::Ok();
      }
      if (s_.compare(i_, 4, "<!--") == 0) return TemplateError("\"<!--\" inside <script>");
    }
    auto next = [&] { return i_ + 1 < s_.size() ? s_[i_ + 1] : '\0'; };
    switch (state_) {
      case State::kScript:
        if (c == '"') state_ = State::kScriptDouble;
        if (c == '\'') state_ = State::kScriptSingle;
        if (c == '`') state_ = State::kScriptTemplate;
        // The second '/' is consumed harmlessly in the line-comment state, so no skip is needed
        // here.
        if (c == '/' && next() == '/') state_ = State::kScriptLineComment;
        if (c == '/' && next() == '*') {
          state_ = State::kScriptBlockComment;
          ++i_;
        }
        break;
      case State::kScriptDouble:
      case State::kScriptSingle:
      case State::kScriptTemplate: {
        char quote = state_ == State::kScriptDouble   ? '"'
                     : state_ == State::kScriptSingle ? '\''
                                                      : '`';
        // A backslash skips the escaped character, so \" stays inside the string. It does not skip
        // a mark, so a field after a backslash is still reached and refused.
        if (c == '\\' && next() != kFieldMark) {
          ++i_;
        } else if (c == quote) {
          state_ = State::kScript;
        }
        break;
      }
      case State::kScriptLineComment:
        if (c == '\n') state_ = State::kScript;
        break;
      case State::kScriptBlockComment:
        if (c == '*' && next() == '/') {
          state_ = State::kScript;
          ++i_;
        }
        break;
      default:
        break;
    }
    return base::Ok();
  }

  std::string_view s_;
  size_t i_ = 0;
  State state_ = State::kText;
  bool closing_ = false;
  std::string tag_;
  std::string attr_;
  std::string rcdata_tag_;
};

}  // namespace

base::Result<PageTemplate> PageTemplate::Parse(std::string_view text) {
  // A literal U+0001 would be indistinguishable from a field in the marked copy.
  if (text.find(kFieldMark) != std::string_view::npos) {
    return TemplateError("control character U+0001 in the template");
  }
  PageTemplate tmpl;
  std::string marked;
  Piece piece;
  size_t pos = 0;
  for (;;) {
    // Example: "<p>{{.Name}}</p>" gives the pieces {"<p>", "Name"} and {"</p>", ""} and the marked
    // copy "<p>\x01</p>". The mark is seen in text, so Name gets HTML escaping.
    size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) break;
    size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return TemplateError("unclosed action");
    std::string_view action = text.substr(open + 2, close - open - 2);
    while (!action.empty() && IsSpace(action.front())) action.remove_prefix(1);
    while (!action.empty() && IsSpace(action.back())) action.remove_suffix(1);
    // Whitespace inside the braces is trimmed first, so "{{ .Name }}" is accepted. "{{.}}",
    // "{{Name}}" and "{{.a-b}}" are refused.
    if (action.size() < 2 || action[0] != '.' || !IsNameStart(action[1]) ||
        !std::all_of(action.begin() + 1, action.end(), IsNameChar)) {
      return TemplateError("unsupported action {{" + std::string(action) + "}}");
    }
    piece.literal = std::string(text.substr(pos, open - pos));
    piece.field = std::string(action.substr(1));
    marked += piece.literal;
    marked += kFieldMark;
    tmpl.pieces_.push_back(std::move(piece));
    // Resets the moved-from piece so that the next field starts from clean values.
    piece = Piece();
    pos = close + 2;
  }
  piece.literal = std::string(text.substr(pos));
  marked += piece.literal;
  tmpl.pieces_.push_back(std::move(piece));

  std::vector<bool> script_fields;
  if (auto st = ContextScanner(marked).Scan(script_fields); !st) return st.error();
  // There is one flag per field and one more piece than fields. The trailing piece has no field
  // and keeps its default.
  for (size_t i = 0; i < script_fields.size(); ++i) {
    tmpl.pieces_[i].escape = script_fields[i] ? Escape::kScriptString : Escape::kHTML;
  }
  return tmpl;
}

base::Result<std::string> PageTemplate::Render(
    const std::map<std::string, std::string>& data) const {
  std::string out;
  for (const Piece& piece : pieces_) {
    out += piece.literal;
    // Only the trailing piece has an empty field, because every action name is at least one
    // character long.
    if (piece.field.empty()) continue;
    auto it = data.find(piece.field);
    // Returns at once, so no partly rendered page is handed back.
    if (it == data.end()) return TemplateError("no value for field " + piece.field);
    out +=
        piece.escape == Escape::kScriptString ? ScriptString(it->second) : HTMLEscape(it->second);
  }
  return out;
}

}  // namespace corvane::panel
