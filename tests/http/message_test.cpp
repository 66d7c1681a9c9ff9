/*
 * Tests form decoding and the header map from http/message.h. The ParseForm cases cover pair
 * order, '+' and percent decoding, empty keys and values, and the single error message for bad
 * escapes. The Form and Headers tests check that the first value wins and that header names match
 * regardless of case.
 */
#include "http/message.h"

#include <gtest/gtest.h>

namespace corvane::http {
namespace {

TEST(ParseForm, DecodesPairsInOrder) {
  struct Case {
    const char* input;
    std::vector<Form::Entry> want;
  };
  // "flag" without '=' gets an empty value, the empty segment between "&&" is dropped, and "=v"
  // gives an empty key. "k=a=b" splits only at the first '='.
  const Case cases[] = {
      {"", {}},
      {"a=1", {{"a", "1"}}},
      {"a=1&b=x+y&a=2", {{"a", "1"}, {"b", "x y"}, {"a", "2"}}},
      {"redirect_uri=https%3A%2F%2Fc.example%2Fcb%3Fx%3D1",
       {{"redirect_uri", "https://c.example/cb?x=1"}}},
      {"flag&empty=&&=v", {{"flag", ""}, {"empty", ""}, {"", "v"}}},
      {"k=a=b", {{"k", "a=b"}}},
      {"name=%E4%BD%A0%E5%A5%BD", {{"name", "你好"}}},
      {"x=%2B%20", {{"x", "+ "}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto form = ParseForm(c.input);
    ASSERT_TRUE(form.ok()) << form.error().message();
    EXPECT_EQ(form->entries(), c.want);
  }
}

TEST(ParseForm, RefusesMalformedEscapes) {
  // A '%' must be followed by exactly two hex digits, in keys as well as values. A truncated
  // escape ("%", "%4") fails the same way as a non-hex one ("%zz").
  for (const char* input : {"a=%", "a=%4", "a=%zz", "%G1=1", "a=1&b=%x1"}) {
    SCOPED_TRACE(input);
    auto form = ParseForm(input);
    ASSERT_FALSE(form.ok());
    EXPECT_EQ(form.error().message(), "invalid form encoding");
  }
}

TEST(Form, FirstValueWinsAndAppendKeepsPriority) {
  Form body = *ParseForm("client_id=body&scope=");
  Form query = *ParseForm("client_id=query&state=s");
  // The query is appended after the body's entries, so on a repeated name the body's value stays
  // first and Get returns it.
  body.Append(query);
  EXPECT_EQ(body.Get("client_id"), "body");
  EXPECT_EQ(body.Get("state"), "s");
  EXPECT_TRUE(body.Has("scope"));
  EXPECT_EQ(body.Get("scope"), "");
  EXPECT_FALSE(body.Has("client_secret"));
}

TEST(Headers, NamesIgnoreCase) {
  Headers h;
  h.Add("Content-Type", "text/plain");
  h.Add("X-Multi", "1");
  h.Add("x-multi", "2");
  EXPECT_EQ(h.Get("content-type"), "text/plain");
  // Add keeps both values even when the names differ only in case. Set then replaces all of them
  // with one value.
  EXPECT_EQ(h.Values("X-MULTI"), (std::vector<std::string_view>{"1", "2"}));
  h.Set("X-Multi", "3");
  EXPECT_EQ(h.Values("x-multi"), (std::vector<std::string_view>{"3"}));
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Get("Missing"), "");
}

}  // namespace
}  // namespace corvane::http
