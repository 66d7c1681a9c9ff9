/*
 * Exercises LogBuffer, a store bounded by a capacity that returns its newest messages either as
 * formatted lines or as records holding a timestamp and message. The tests check that the oldest
 * entries are dropped once the capacity is passed, and that a count of zero, a negative count or
 * one larger than the content returns everything. They also check that one clock reading feeds
 * both the line and the record form, and that concurrent Add calls leave both views the same size.
 */
#include "panel/log_buffer.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvane::panel {
namespace {

TEST(LogBuffer, KeepsTheNewestWithinCapacity) {
  LogBuffer buf(500);
  for (int i = 1; i <= 501; ++i) buf.Add("m" + std::to_string(i));
  auto lines = buf.Recent(500);
  auto records = buf.RecentRecords(500);
  ASSERT_EQ(lines.size(), 500u);
  ASSERT_EQ(records.size(), 500u);
  // Each line carries a 9-character time prefix before the message, so substr(9) strips it; 501
  // adds into capacity 500 drop m1, leaving m2 as the oldest.
  EXPECT_EQ(lines.front().substr(9), "m2");
  EXPECT_EQ(lines.back().substr(9), "m501");
  EXPECT_EQ(records.front().Message, "m2");
  EXPECT_EQ(records.back().Message, "m501");
}

TEST(LogBuffer, CountsOutOfRangeMeanAll) {
  LogBuffer buf(50);
  EXPECT_TRUE(buf.Recent(10).empty());
  EXPECT_TRUE(buf.RecentRecords(10).empty());
  for (int i = 0; i < 10; ++i) buf.Add(std::to_string(i));
  for (long n : {0L, -1L, 1000L}) {
    SCOPED_TRACE(n);
    auto lines = buf.Recent(n);
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines.front().substr(9), "0");
  }
  ASSERT_EQ(buf.Recent(3).size(), 3u);
  // Ten messages 0..9 were added; the newest three are 7, 8 and 9, returned oldest first.
  EXPECT_EQ(buf.Recent(3).front().substr(9), "7");
}

TEST(LogBuffer, OneClockReadingForBothForms) {
  using namespace std::chrono;
  // 2024-05-01T08:09:10.12Z
  base::SystemTime at = base::SystemTime(seconds(1714550950)) + milliseconds(120);
  // The injected clock makes the record's timestamp and the line's prefix come from one fixed
  // instant.
  LogBuffer buf(5, [at] { return at; });
  buf.Add("line one\nline two");
  auto record = buf.RecentRecords(1).at(0);
  EXPECT_EQ(record.Timestamp, "2024-05-01T08:09:10.12Z");
  EXPECT_EQ(record.Message, "line one\nline two");
  EXPECT_EQ(base::EncodeWire(record.ToJson()),
            R"({"timestamp":"2024-05-01T08:09:10.12Z","message":"line one\nline two"})");
  std::string line = buf.Recent(1).at(0);
  // The line keeps the whole message, embedded newline included, after the prefix, whose seconds
  // field matches the record's timestamp.
  ASSERT_EQ(line.size(), 9 + record.Message.size());
  EXPECT_EQ(line[2], ':');
  EXPECT_EQ(line.substr(5, 4), ":10 ");
}

TEST(LogBuffer, ConcurrentWritersKeepListsInStep) {
  LogBuffer buf(100);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&buf, t] {
      for (int i = 0; i < 500; ++i) buf.Add(std::to_string(t) + ":" + std::to_string(i));
    });
  }
  // These reads race with the writers; the size must stay within the capacity of 100 at every
  // moment.
  for (int i = 0; i < 200; ++i) EXPECT_LE(buf.Recent(0).size(), 100u);
  for (auto& w : writers) w.join();
  // 4 writers × 500 adds = 2000 entries, far over 100, so both views end full.
  EXPECT_EQ(buf.Recent(0).size(), 100u);
  EXPECT_EQ(buf.RecentRecords(0).size(), 100u);
}

}  // namespace
}  // namespace corvane::panel
