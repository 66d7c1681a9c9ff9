// RFC 3339 time texts.
#pragma once

#include <chrono>
#include <string>

namespace corvane::base {

using SystemTime = std::chrono::system_clock::time_point;

enum class Zone { kUTC, kLocal };
enum class Fraction { kNone, kNano };

// RFC 3339 text of t. kNano writes up to nine fractional digits with trailing zeros dropped
// and no fraction when it is zero; kNone writes whole seconds. A zero offset is written "Z".
std::string FormatRFC3339(SystemTime t, Zone zone, Fraction fraction);

// Local "2006/01/02 15:04:05" form used in front of diagnostic lines.
std::string FormatLogTime(SystemTime t);

}  // namespace corvane::base
