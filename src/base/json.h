// The two JSON encodings used throughout the program.
//
// Wire form (MCP messages, audit lines, tool results, API answers): compact; "<", ">", "&",
// U+2028 and U+2029 written as \u escapes; invalid UTF-8 in strings replaced by U+FFFD.
// nlohmann::json keeps object keys sorted by byte order, ordered_json keeps insertion order, so
// the caller picks the key order through the type.
//
// File form (config.json and other state files): the same escaping, two-space indentation, no
// trailing newline.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

std::string EncodeWire(const Json& value);
std::string EncodeWire(const OrderedJson& value);
std::string EncodeFile(const Json& value);
std::string EncodeFile(const OrderedJson& value);

// Parses text as JSON; the error's message describes the syntax error.
Result<Json> ParseJson(std::string_view text);
Result<OrderedJson> ParseOrderedJson(std::string_view text);

}  // namespace corvane::base
