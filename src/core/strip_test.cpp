#include "core/strip.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

using namespace std::string_literals;

TEST(StripBinaryBytes, Cases) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"plain text\n", "plain text\n"},
      {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\0b"s, "a" + r + "b"},
      {"\0\0"s, r + r},  // each zero byte on its own
      {"a\xFF\xFE\xFD"
       "b",
       "a" + r + "b"},     // one run, one replacement
      {"\0\xFF"s, r + r},  // zero, then an invalid run
      {"x\xFFy\xFEz", "x" + r + "y" + r + "z"},
      {"\xC3", r},  // cut short at the end
      {"\xE2\x82", r},
      {"\xC0\xAF", r},          // overlong
      {"\xED\xA0\x80", r},      // surrogate
      {"\xF4\x90\x80\x80", r},  // above U+10FFFF
      {"\x80"
       "abc",
       r + "abc"},                                   // stray continuation byte
      {"ok\xE2\x82\xAC\xFF", "ok\xE2\x82\xAC" + r},  // valid before the run is kept
      {r + "\xFF", r + r},                           // a real U+FFFD stays
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StripBinaryBytes(c.in), c.want) << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace orvel
