#include "core/text.h"

#include <gtest/gtest.h>

#include <string>

namespace orvel {
namespace {

TEST(LooksBinary, Cases) {
  std::string long_ascii(9000, 'a');
  // 9000 bytes where the two-byte "é" occupies bytes 8191 and 8192: the window ends inside it.
  std::string split_char = std::string(8191, 'a') + "\xc3\xa9" + std::string(807, 'b');
  std::string split_then_short = std::string(8191, 'a') + "\xc3";  // cut, but nothing follows
  std::string late_zero = std::string(8192, 'a') + std::string(1, '\0');
  std::string late_invalid = std::string(8192, 'a') + "\xff";
  struct Case {
    std::string name;
    std::string data;
    bool binary;
  } cases[] = {
      {"empty", "", false},
      {"ascii", "hello\nworld\n", false},
      {"utf8", "grüße 😀 日本", false},
      {"zero byte", std::string("ab\0cd", 5), true},
      {"invalid byte", "ab\xff", true},
      {"overlong", "\xc0\xaf", true},
      {"surrogate", "\xed\xa0\x80", true},
      {"above max", "\xf4\x90\x80\x80", true},
      {"truncated at end of short input", "ab\xc3", true},
      {"long text", long_ascii, false},
      {"char split by the window", split_char, false},
      {"incomplete char at the real end", split_then_short, true},
      {"zero byte after the window", late_zero, false},
      {"invalid byte after the window", late_invalid, false},
  };
  for (const auto& c : cases) EXPECT_EQ(LooksBinary(c.data), c.binary) << c.name;
}

TEST(Quote, EscapesLikePercentQ) {
  EXPECT_EQ(Quote("latin1"), R"("latin1")");
  EXPECT_EQ(Quote("a\"b\\c\n\t"), R"("a\"b\\c\n\t")");
  EXPECT_EQ(Quote(std::string("\0\x7f", 2)), R"("\x00\x7f")");
  EXPECT_EQ(Quote("grüße\xff"), R"("grüße\xff")");
  EXPECT_EQ(Quote("\xc2\xad"), R"("\u00ad")");
  EXPECT_EQ(Quote(""), R"("")");
}

}  // namespace
}  // namespace orvel
