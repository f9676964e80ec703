#include "desktop/signin.h"

#include <gtest/gtest.h>

#include "desktop/autostart.h"
#include "desktop/test_home.h"

namespace orvel::desktop {
namespace {

using testing::TestHome;

TEST(SignInTest, StateIsFreshLowerHex) {
  auto a = NewSignInState(), b = NewSignInState();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(SignInUrl("http://relay:8780/base/", "ab"),
            "http://relay:8780/base/auth/cli-callback?mode=desktop&state=ab");
}

TEST(SignInTest, PendingStateIsTakenOnce) {
  PendingSignIn pending;
  EXPECT_FALSE(pending.Take());
  pending.Set("one");
  pending.Set("two");  // only the newest sign-in can complete
  EXPECT_EQ(pending.Take(), "two");
  EXPECT_FALSE(pending.Take());
}

TEST(SignInTest, ParsesDeepLinks) {
  struct Case {
    const char* text;
    bool is_link;
    std::optional<std::string> key, state;
  };
  const Case cases[] = {
      {"orvel://callback?key=k1&state=s1", true, "k1", "s1"},
      {"ORVEL://callback?state=s1&key=k1", true, "k1", "s1"},
      {"orvel://callback?key=a+b%2Bc&state=x%20y", true, "a b+c", "x y"},
      {"orvel://callback?state=one&key=k&state=two&other=1", true, "k", "two"},
      {"orvel://callback?state=s", true, std::nullopt, "s"},
      {"orvel:nothing", true, std::nullopt, std::nullopt},
      {"https://example.com/?key=k&state=s", false, {}, {}},
      {"not a url", false, {}, {}},
  };
  for (const auto& c : cases) {
    auto link = ParseDeepLink(c.text);
    ASSERT_EQ(link.has_value(), c.is_link) << c.text;
    if (!link) continue;
    EXPECT_EQ(link->key, c.key) << c.text;
    EXPECT_EQ(link->state, c.state) << c.text;
  }
}

TEST(SignInTest, SameStateComparesWholeTexts) {
  EXPECT_TRUE(SameState("0123abcd", "0123abcd"));
  EXPECT_FALSE(SameState("0123abcd", "0123abce"));
  EXPECT_FALSE(SameState("0123abcd", "0123abc"));
  EXPECT_FALSE(SameState("", "a"));
}

TEST(AutostartTest, EntryStartsMinimizedUnderItsOwnName) {
  TestHome home;
  auto enabled = AutostartEnabled();
  ASSERT_TRUE(enabled);
  EXPECT_FALSE(*enabled);
  ASSERT_TRUE(SetAutostart(true, "/opt/orvel dir/orvel-desktop"));
  const std::string entry = home.Get(".config/autostart/orvel-desktop.desktop");
  EXPECT_NE(entry.find("Exec=\"/opt/orvel dir/orvel-desktop\" --minimized\n"), std::string::npos)
      << entry;
  EXPECT_FALSE(home.Exists(".config/autostart/orvel.desktop"));
  EXPECT_TRUE(*AutostartEnabled());
  ASSERT_TRUE(SetAutostart(false, "ignored"));
  EXPECT_FALSE(*AutostartEnabled());
  EXPECT_TRUE(SetAutostart(false, "ignored"));  // removing twice is fine
}

TEST(AutostartTest, FindsEachTraceOfTheDaemonsOwnStartAtLogin) {
  for (const char* trace : {".orvel/service.backend", ".config/systemd/user/orvel.service",
                            ".config/autostart/orvel.desktop"}) {
    TestHome home;
    EXPECT_FALSE(DaemonAutostartPresent());
    home.Put(".config/autostart/orvel-desktop.desktop", "ours does not count");
    EXPECT_FALSE(DaemonAutostartPresent());
    home.Put(trace, "x");
    EXPECT_TRUE(DaemonAutostartPresent()) << trace;
  }
}

}  // namespace
}  // namespace orvel::desktop
