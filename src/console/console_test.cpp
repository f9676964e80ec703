#include "console/console.h"

#include <gtest/gtest.h>

#include "console/version.h"

namespace orvel::console {
namespace {

TEST(ConsoleTest, ColourRule) {
  struct Case {
    const char* no_color;
    const char* term;
    bool terminal;
    bool want;
  };
  const Case cases[] = {
      {nullptr, "xterm-256color", true, true},
      {nullptr, nullptr, true, true},
      {"", "xterm", true, true},  // an empty NO_COLOR does not count
      {"1", "xterm", true, false},
      {"0", "xterm", true, false},  // any non-empty value switches colour off
      {nullptr, "dumb", true, false},
      {nullptr, "dumber", true, true},
      {nullptr, "xterm", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ColorWanted(c.no_color, c.term, c.terminal), c.want)
        << (c.no_color ? c.no_color : "(unset)") << " " << (c.term ? c.term : "(unset)") << " "
        << c.terminal;
  }
}

TEST(VersionTest, LineHasTheVersionAndAnEightDigitCommit) {
  EXPECT_EQ(Version(), "0.18.1");
  EXPECT_EQ(Commit().size(), 8u);
  EXPECT_EQ(Commit().find_first_not_of("0123456789abcdef"), std::string_view::npos) << Commit();
  EXPECT_EQ(VersionLine(), "orvel 0.18.1 (" + std::string(Commit()) + ")\n");
}

}  // namespace
}  // namespace orvel::console
