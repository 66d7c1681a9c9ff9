// The bounded in-memory log of operational messages shown in the control panel.
//
// Each message is kept twice: as a display line ("15:04:05 message", local clock) and as a
// record with its UTC timestamp. At most `capacity` of each are kept; older ones drop off the
// front. Thread-safety: safe for concurrent use; readers get copies.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace corvane::panel {

struct LogRecord {
  std::string Timestamp;  // RFC 3339 UTC with fractional seconds, "Z" suffix
  std::string Message;

  base::OrderedJson ToJson() const;
};

class LogBuffer {
 public:
  using Clock = std::function<base::SystemTime()>;

  // REQUIRES: capacity > 0
  explicit LogBuffer(size_t capacity, Clock clock = std::chrono::system_clock::now);

  void Add(const std::string& message);
  // The last n display lines, oldest first; n <= 0 or more than held means all.
  std::vector<std::string> Recent(long n) const;
  std::vector<LogRecord> RecentRecords(long n) const;

 private:
  const size_t capacity_;
  const Clock clock_;
  mutable std::mutex mu_;
  std::deque<std::string> lines_;    // guarded by mu_
  std::deque<LogRecord> records_;    // guarded by mu_; always as many as lines_
};

}  // namespace corvane::panel
