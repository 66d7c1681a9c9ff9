/*
 * Tests process::Buffer, a byte sink that keeps only the first bytes up to its limit and appends
 * kTruncationMarker once anything was dropped. Text returns the kept bytes with invalid or cut
 * UTF-8 turned into replacement sequences. Write reports the whole input as taken even past the
 * limit, and Text may be called repeatedly without consuming anything. A concurrent run checks
 * that writes are appended whole and that the size bound holds while a reader polls.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "process/process.h"

namespace corvane::process {
namespace {

// Held as a std::string so the cases can join it with +.
const std::string kMarker(kTruncationMarker);

TEST(BufferTest, KeepsUpToTheLimitAndMarksTruncation) {
  struct Case {
    const char* name;
    size_t limit;
    std::vector<std::string> writes;
    std::string text;
  };
  // Limit 0 with a non-empty write yields only the marker, while an empty write adds no marker; a
  // three-byte character split after its first byte at limit 8 becomes one replacement before the
  // marker.
  const Case cases[] = {
      {"overflow in one write", 8, {"0123456789"}, "01234567" + kMarker},
      {"exactly the limit", 8, {"0123", "4567"}, "01234567"},
      {"empty write into a full buffer", 4, {"abcd", ""}, "abcd"},
      {"overflow across writes", 5, {"abc", "def", "g"}, "abcde" + kMarker},
      {"limit zero keeps nothing", 0, {"x"}, kMarker},
      {"limit zero, nothing written", 0, {""}, ""},
      {"character cut at the limit", 8, {"1234567\xE4\xB8\xAD"}, "1234567\xEF\xBF\xBD" + kMarker},
      {"invalid run becomes one replacement",
       16,
       {"a\xFF\xFE\xFD"
        "b"},
       "a\xEF\xBF\xBD"
       "b"},
      {"valid multibyte text unchanged",
       16,
       {"\xE4\xB8\xAD\xE6\x96\x87"},
       "\xE4\xB8\xAD\xE6\x96\x87"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer buffer(c.limit);
    // Write returns the full input size even when bytes are dropped.
    for (const auto& w : c.writes) EXPECT_EQ(buffer.Write(w), w.size());
    EXPECT_EQ(buffer.Text(), c.text);
    EXPECT_EQ(buffer.Text(), c.text) << "Text must not consume the content";
  }
}

TEST(BufferTest, LargeOverflowKeepsFirstBytes) {
  Buffer buffer(8000);
  std::string input(10000, 'x');
  // Indexes 7999 and 8000 straddle the limit: y is the last byte kept, z the first dropped.
  input[7999] = 'y';
  input[8000] = 'z';
  EXPECT_EQ(buffer.Write(input), 10000u);
  std::string text = buffer.Text();
  ASSERT_EQ(text.size(), 8000 + kMarker.size());
  EXPECT_EQ(text[7999], 'y');
  EXPECT_EQ(text.substr(8000), kMarker);
}

TEST(BufferTest, ConcurrentWritersAndReaders) {
  constexpr size_t kLimit = 20000;
  Buffer buffer(kLimit);
  std::vector<std::thread> threads;
  for (char c : {'a', 'b', 'c', 'd'}) {
    threads.emplace_back([&buffer, c] {
      std::string chunk(10, c);
      for (int i = 0; i < 1000; ++i) buffer.Write(chunk);
    });
  }
  threads.emplace_back([&buffer] {
    for (int i = 0; i < 200; ++i) {
      std::string text = buffer.Text();
      // Every snapshot taken mid-write stays within limit plus marker.
      EXPECT_LE(text.size(), kLimit + kMarker.size());
    }
  });
  for (auto& t : threads) t.join();
  std::string text = buffer.Text();
  // 4 writers × 1000 × 10 bytes = 40000, twice the limit, so the buffer ends full and marked.
  ASSERT_EQ(text.size(), kLimit + kMarker.size());
  // Chunks are appended whole: every 10-byte slot holds one writer's letter.
  for (size_t i = 0; i < kLimit; i += 10) {
    // The limit is a multiple of 10, so each slot lines up with exactly one chunk.
    EXPECT_EQ(text.substr(i, 10), std::string(10, text[i])) << "at " << i;
  }
}

}  // namespace
}  // namespace corvane::process
