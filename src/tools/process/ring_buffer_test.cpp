#include "tools/process/ring_buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvel::tools {
namespace {

TEST(RingBuffer, WriteAndBytes) {
  struct Case {
    std::vector<std::string> writes;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"abc"}, "abc"},
      {{"abc", "de"}, "abcde"},
      {{"abcdefgh"}, "abcdefgh"},               // exactly full: wraps to position 0
      {{"abcdefgh", "x"}, "bcdefghx"},          // then overwrites the oldest byte
      {{"abcdef", "ghij"}, "cdefghij"},         // a write that crosses the end
      {{"abcdefghijkl"}, "efghijkl"},           // one write larger than the buffer
      {{"ab", "cdefghijklmnop"}, "ijklmnop"},   // the same after earlier bytes
      {{"abcdef", "ghij", "klm"}, "fghijklm"},  // wrapped, then a plain write
  };
  for (const auto& c : cases) {
    RingBuffer rb(8);
    for (const auto& w : c.writes) EXPECT_EQ(rb.Write(w), w.size());
    EXPECT_EQ(rb.Bytes(), c.want) << testing::PrintToString(c.writes);
    EXPECT_EQ(rb.String(), c.want);
  }
}

TEST(RingBuffer, Tail) {
  struct Case {
    std::size_t size;
    std::vector<std::string> writes;
    int n;
    std::string want;
  } cases[] = {
      {64, {"a\nb\nc\n"}, 5, "a\nb\nc"},  // enough lines: the final line feed goes
      {64, {"a\nb\nc\n"}, 3, "a\nb\nc"},
      {64, {"a\nb\nc\n"}, 2, "b\nc"},
      {64, {"a\nb\nc\n"}, 0, "a\nb\nc\n"},  // everything, unchanged
      {64, {"a\nb\nc\n"}, -1, "a\nb\nc\n"},
      {64, {"a\nb\nc"}, 1, "c"},
      {64, {""}, 3, ""},
      {64, {"\n\n"}, 5, "\n"},
      {8, {"one\ntwo\n", "three\n"}, 5, "o\nthree"},  // wrapped: the first line is partial
      {8, {"one\ntwo\n", "three\n"}, 1, "three"},
  };
  for (const auto& c : cases) {
    RingBuffer rb(c.size);
    for (const auto& w : c.writes) rb.Write(w);
    EXPECT_EQ(rb.Tail(c.n), c.want) << testing::PrintToString(c.writes) << " n=" << c.n;
  }
}

}  // namespace
}  // namespace orvel::tools
