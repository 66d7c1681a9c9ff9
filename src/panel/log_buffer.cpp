/*
 * Keeps the newest messages in two parallel deques under one mutex. Add reads the injected clock
 * once per message, appends a local-time display line and a UTC record built from that same
 * instant, and then trims both deques to capacity together. Recent and RecentRecords copy the tail
 * of one deque while holding the lock.
 */
#include "panel/log_buffer.h"

#include <cassert>
#include <ctime>

namespace corvane::panel {

namespace {

std::string ClockTime(base::SystemTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[16];
  snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

template <typename T>
std::vector<T> LastN(const std::deque<T>& items, long n) {
  // Example: with 5 items held, n = 3 copies the last 3, while n = 0 or n = 9 copies all 5.
  size_t count = (n <= 0 || static_cast<size_t>(n) > items.size()) ? items.size()
                                                                    : static_cast<size_t>(n);
  return std::vector<T>(items.end() - static_cast<std::ptrdiff_t>(count), items.end());
}

}  // namespace

base::OrderedJson LogRecord::ToJson() const {
  base::OrderedJson j;
  j["timestamp"] = Timestamp;
  j["message"] = Message;
  return j;
}

LogBuffer::LogBuffer(size_t capacity, Clock clock) : capacity_(capacity), clock_(std::move(clock)) {
  assert(capacity_ > 0);
}

void LogBuffer::Add(const std::string& message) {
  std::lock_guard lock(mu_);
  base::SystemTime now = clock_();
  lines_.push_back(ClockTime(now) + " " + message);
  records_.push_back(
      {base::FormatRFC3339(now, base::Zone::kUTC, base::Fraction::kNano), message});
  // Both deques are popped together, so they stay the same length and index i of each describes
  // the same message; with capacity 2, a third Add drops the first message from both.
  while (lines_.size() > capacity_) {
    lines_.pop_front();
    records_.pop_front();
  }
}

std::vector<std::string> LogBuffer::Recent(long n) const {
  std::lock_guard lock(mu_);
  return LastN(lines_, n);
}

std::vector<LogRecord> LogBuffer::RecentRecords(long n) const {
  std::lock_guard lock(mu_);
  return LastN(records_, n);
}

}  // namespace corvane::panel
