// Small text helpers shared by every module.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::base {

// Leading and trailing white space removed; Unicode white space (U+0085, U+00A0, U+1680,
// U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) counts as well as ASCII's.
std::string_view TrimSpace(std::string_view s);
// True when s is empty or consists only of white space in the sense of TrimSpace.
bool IsBlank(std::string_view s);

std::string ToLowerASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Splits at runs of white space, dropping empty fields.
std::vector<std::string_view> Fields(std::string_view s);

// s in double quotes with '"' and '\' escaped and control characters written as escapes
// (\n, \t, \x01, \u00ad ...): the "%q" form of messages.
std::string Quote(std::string_view s);

// text as HTML text or a quoted attribute value: & < > " ' as character references, invalid
// UTF-8 and NUL as U+FFFD.
std::string EscapeHTML(std::string_view text);

}  // namespace corvane::base
