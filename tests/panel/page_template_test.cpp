/*
 * Checks that PageTemplate parses {{.Name}} fields, picks an escaping for each field from where it
 * sits in the HTML, and applies that escaping at Render. Text, quoted attributes and title content
 * get HTML entities, while a field used as a script expression becomes a quoted string with markup
 * characters written as unicode escapes. Fields with no fitting escaping, malformed fields and
 * control bytes in the template are refused at Parse with a message starting "template: ". A
 * missing value fails the whole render.
 */
#include "panel/page_template.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace corvane::panel {
namespace {

// Parses and renders with the single field V; any failure is reported and yields an empty string,
// so the caller's comparison fails as well.
std::string Render(std::string_view tmpl, const std::string& value) {
  auto parsed = PageTemplate::Parse(tmpl);
  EXPECT_TRUE(parsed.ok()) << parsed.error().message();
  if (!parsed.ok()) return "";
  auto out = parsed->Render({{"V", value}});
  EXPECT_TRUE(out.ok());
  return out.ok() ? *out : "";
}

// Each case gives template, value and exact output; a NUL byte and a lone invalid byte each become
// one replacement sequence, and the last case escapes one value three ways within one template.
TEST(PageTemplate, EachContextHasItsEscaping) {
  const struct {
    std::string_view tmpl;
    std::string value;
    std::string want;
  } cases[] = {
      {"<p>{{.V}}</p>", "plain", "<p>plain</p>"},
      {"<p>{{ .V }}</p>", "<b>&'\"", "<p>&lt;b&gt;&amp;&#39;&#34;</p>"},
      {"<p>{{.V}}</p>", "</p><script>alert(1)</script>",
       "<p>&lt;/p&gt;&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
      {"<p>{{.V}}</p>", "<!--", "<p>&lt;!--</p>"},
      {"<p>{{.V}}</p>", std::string("a\0b", 3),
       "<p>a\xEF\xBF\xBD"
       "b</p>"},
      {"<p>{{.V}}</p>", "bad \xff byte", "<p>bad \xEF\xBF\xBD byte</p>"},
      {"<input placeholder=\"{{.V}}\">", "\" onfocus=\"alert(1)",
       "<input placeholder=\"&#34; onfocus=&#34;alert(1)\">"},
      {"<input placeholder='{{.V}}'>", "' autofocus x='",
       "<input placeholder='&#39; autofocus x=&#39;'>"},
      {"<title>{{.V}}</title>", "</title><script>", "<title>&lt;/title&gt;&lt;script&gt;</title>"},
      {"<script>const t = {{.V}};</script>", "abc", "<script>const t = \"abc\";</script>"},
      {"<script>const t = {{.V}};</script>", "\";alert(1);//",
       "<script>const t = \"\\\";alert(1);//\";</script>"},
      {"<script>const t = {{.V}};</script>", "</script><script>alert(1)</script>",
       "<script>const t = "
       "\"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\";"
       "</script>"},
      {"<script>const t = {{.V}};</script>", "<!--<script>",
       "<script>const t = \"\\u003c!--\\u003cscript\\u003e\";</script>"},
      {"<script>const t = {{.V}};</script>", "line\u2028sep\u2029end\n",
       "<script>const t = \"line\\u2028sep\\u2029end\\n\";</script>"},
      {"<script>const t = {{.V}};</script>", "a&b\\",
       "<script>const t = \"a\\u0026b\\\\\";</script>"},
      {"<script nonce=\"{{.V}}\">const x = {{.V}};</script><p>{{.V}}</p>", "<n>",
       "<script nonce=\"&lt;n&gt;\">const x = \"\\u003cn\\u003e\";</script><p>&lt;n&gt;</p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tmpl) + " <- " + c.value);
    EXPECT_EQ(Render(c.tmpl, c.value), c.want);
  }
}

// The scanner must follow script tokens: a closing brace in a string, an escaped quote, or a quote
// inside a comment must not change the state in which the later field is judged.
TEST(PageTemplate, ScriptStateFollowsTheCode) {
  // A string, a comment and a closed script are skipped over before the fields.
  EXPECT_EQ(Render("<script>a = \"}\" + '\\'' /* \" */; b = {{.V}};</script>", "v"),
            "<script>a = \"}\" + '\\'' /* \" */; b = \"v\";</script>");
  // A quote inside a line comment is ignored, and the newline ends the comment before the field.
  EXPECT_EQ(Render("<script>// \"\nb = {{.V}};</script>", "v"),
            "<script>// \"\nb = \"v\";</script>");
  // An end tag in upper case with a trailing space still closes the script, so the later fields
  // are back in attribute and text contexts.
  EXPECT_EQ(Render("<script>x=1</SCRIPT ><p title=\"{{.V}}\">{{.V}}</p>", "<"),
            "<script>x=1</SCRIPT ><p title=\"&lt;\">&lt;</p>");
  // A script tag inside an HTML comment opens no script context.
  EXPECT_EQ(Render("<!-- <script> --><p>{{.V}}</p>", "<"), "<!-- <script> --><p>&lt;</p>");
}

// Covers unterminated, unprefixed, piped, empty and digit-leading fields, fields in tag or
// attribute names, unquoted values, URL, handler and style attributes, comments, style blocks,
// fields inside script strings, templates or comments, and a raw control byte.
TEST(PageTemplate, RefusesFieldsWithoutSafeEscaping) {
  for (const char* tmpl : {
           "<p>{{.V</p>",
           "<p>{{V}}</p>",
           "<p>{{.V | html}}</p>",
           "<p>{{.}}</p>",
           "<p>{{.1V}}</p>",
           "<{{.V}}>",
           "<p {{.V}}>",
           "<p {{.V}}=\"x\">",
           "<p title={{.V}}>",
           "<a href=\"{{.V}}\">",
           "<img src=\"{{.V}}\">",
           "<p onclick=\"{{.V}}\">",
           "<p ONMOUSEOVER='{{.V}}'>",
           "<p style=\"{{.V}}\">",
           "<form action=\"{{.V}}\">",
           "<!-- {{.V}} -->",
           "<style>p { color: {{.V}} }</style>",
           "<script>const t = \"{{.V}}\";</script>",
           "<script>const t = '{{.V}}';</script>",
           "<script>const t = `${ {{.V}} }`;</script>",
           "<script>// {{.V}}\n</script>",
           "<script>/* {{.V}} */</script>",
           "<script><!-- x = {{.V}}; </script>",
           "<p>\x01</p>",
       }) {
    SCOPED_TRACE(tmpl);
    auto parsed = PageTemplate::Parse(tmpl);
    ASSERT_FALSE(parsed.ok());
    // rfind at position 0 succeeds only when the message begins with the prefix.
    EXPECT_EQ(parsed.error().message().rfind("template: ", 0), 0u);
  }
}

TEST(PageTemplate, MissingValueFailsTheWholeRender) {
  auto parsed = PageTemplate::Parse("<p>{{.A}}</p><p>{{.B}}</p>");
  ASSERT_TRUE(parsed.ok());
  auto out = parsed->Render({{"A", "a"}});
  ASSERT_FALSE(out.ok());
  // No partial output is returned, even though field A had a value.
  EXPECT_EQ(out.error().message(), "template: no value for field B");
  EXPECT_EQ(*parsed->Render({{"A", "a"}, {"B", "b"}}), "<p>a</p><p>b</p>");
  // A template without fields renders unchanged from an empty value map.
  EXPECT_EQ(*PageTemplate::Parse("no fields at all")->Render({}), "no fields at all");
}

}  // namespace
}  // namespace corvane::panel
