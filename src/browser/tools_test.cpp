// The parts of the bridge that need no extension: origin and token checks, the pairing token
// in browser.json, the commands' port, and a call while no extension is connected. The
// server's wire behaviour is tested end to end with a real WebSocket client (tests/e2e).
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <re2/re2.h>
#include <boost/asio/io_context.hpp>

#include <set>
#include <sstream>

#include "browser/server.h"
#include "browser/tools.h"
#include "platform/test_support.h"
#include "state/state.h"

namespace orvel::browser {
namespace {

using ::testing::HasSubstr;

class ScopedEnv {
 public:
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(BrowserOrigin, OnlyABareExtensionIdIsTaken) {
  const struct {
    const char* origin;
    const char* id;
  } cases[] = {
      {"chrome-extension://abcdef", "abcdef"},
      {"chrome-extension://abcdef/", ""},
      {"chrome-extension://", ""},
      {"chrome-extension://abc:80", ""},
      {"moz-extension://abcdef", ""},
      {"http://127.0.0.1", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtensionIdFromOrigin(c.origin), c.id) << c.origin;
}

TEST(BrowserToken, MatchesOnlyTheWholeToken) {
  const std::string token(64, 'a');
  EXPECT_TRUE(TokenMatches(token, token));
  EXPECT_FALSE(TokenMatches(token.substr(0, 63) + "b", token));  // last character differs
  EXPECT_FALSE(TokenMatches(token.substr(0, 63), token));        // one shorter
  EXPECT_FALSE(TokenMatches(token + "a", token));
  EXPECT_FALSE(TokenMatches("", ""));  // no configured token refuses every hello
}

TEST(BrowserRequestId, NeverRepeatsWithinAClockTick) {
  std::int64_t last = 0;
  EXPECT_EQ(NextRequestId(1000, last), "ext-1000");
  EXPECT_EQ(NextRequestId(1000, last), "ext-1001");  // same tick
  EXPECT_EQ(NextRequestId(999, last), "ext-1002");   // the clock stepped back
  EXPECT_EQ(NextRequestId(5000, last), "ext-5000");
}

class BrowserHome : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("HOME", home_.path().c_str());
    env_.Set("NO_COLOR", "1");
  }
  platform::testing::TempDir home_;
  ScopedEnv env_;
};

TEST_F(BrowserHome, PairRotatesTheTokenAndKeepsTheExtensionId) {
  ASSERT_TRUE(state::SaveBrowserConfig({.token = "old", .extension_id = "abcdef"}));
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    std::ostringstream out;
    ASSERT_TRUE(RunBrowserPair(out));
    auto stored = state::LoadBrowserConfig();
    ASSERT_TRUE(stored && *stored);
    EXPECT_TRUE(RE2::FullMatch((*stored)->token, "[0-9a-f]{64}")) << (*stored)->token;
    EXPECT_EQ((*stored)->extension_id, "abcdef");
    EXPECT_THAT(out.str(), HasSubstr("  " + (*stored)->token + "\n"));
    EXPECT_THAT(out.str(), HasSubstr("The previous token is now invalid."));
    seen.insert((*stored)->token);
  }
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(BrowserHome, StatusCreatesATokenAndReportsNoDaemon) {
  env_.Set("ORVEL_BROWSER_PORT", "1");  // nothing listens on port 1
  std::ostringstream out;
  ASSERT_TRUE(RunBrowserStatus(out));
  auto stored = state::LoadBrowserConfig();
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->token.size(), 64u);
  EXPECT_THAT(out.str(), HasSubstr("daemon not listening (is orvel connect running?)"));
  EXPECT_THAT(out.str(), HasSubstr("  Endpoint:      ws://127.0.0.1:1\n"));
  EXPECT_THAT(out.str(), HasSubstr("  Pairing token: " + (*stored)->token + "\n"));
  // A second run shows the same token.
  std::ostringstream again;
  ASSERT_TRUE(RunBrowserStatus(again));
  EXPECT_THAT(again.str(), HasSubstr((*stored)->token));
}

TEST_F(BrowserHome, PortSkipsValuesThatDoNotParse) {
  const struct {
    const char* orvel;
    const char* plain;
    int want;
  } cases[] = {
      {nullptr, nullptr, 7317}, {"word", "9000", 9000}, {"8123", "9000", 8123}, {"", "x", 7317}};
  for (const auto& c : cases) {
    env_.Set("ORVEL_BROWSER_PORT", c.orvel);
    env_.Set("BROWSER_PORT", c.plain);
    EXPECT_EQ(BrowserPort(), c.want);
  }
}

TEST(BrowserTools, FailWithAnActionableMessageWithoutAnExtension) {
  boost::asio::io_context io;
  auto server = std::make_shared<Server>(ServerConfig{}, io);
  ForwardingExecutor tool("browser_read", server);
  auto r = tool.Execute(Context::Background(), "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kNotConnected);
  EXPECT_EQ(tool.RequiredCapability(), "browser");
}

}  // namespace
}  // namespace orvel::browser
