#include "base/time.h"

#include <ctime>
#include <cstdio>

namespace corvane::base {

namespace {
struct Split {
  std::tm tm{};
  long nanos = 0;
};

Split SplitTime(SystemTime t, Zone zone) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  Split out;
  out.nanos = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  std::time_t tt = static_cast<std::time_t>(secs.count());
  if (zone == Zone::kUTC) {
    gmtime_r(&tt, &out.tm);
  } else {
    localtime_r(&tt, &out.tm);
  }
  return out;
}
}  // namespace

std::string FormatRFC3339(SystemTime t, Zone zone, Fraction fraction) {
  Split s = SplitTime(t, zone);
  char buf[64];
  int n = snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", s.tm.tm_year + 1900,
                   s.tm.tm_mon + 1, s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (fraction == Fraction::kNano && s.nanos != 0) {
    snprintf(buf, sizeof buf, ".%09ld", s.nanos);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  long offset = zone == Zone::kUTC ? 0 : s.tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    long abs_min = (offset < 0 ? -offset : offset) / 60;
    snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, abs_min / 60, abs_min % 60);
    out += buf;
  }
  return out;
}

std::string FormatLogTime(SystemTime t) {
  Split s = SplitTime(t, Zone::kLocal);
  char buf[32];
  snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", s.tm.tm_year + 1900, s.tm.tm_mon + 1,
           s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec);
  return buf;
}

}  // namespace corvane::base
