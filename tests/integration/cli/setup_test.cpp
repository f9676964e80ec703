// `orvel setup` and `orvel onboard` from a fresh home against the real orvel-relay: the browser
// sign-in (a fake xdg-open plays the approving sign-in page), the registration, remote.json and
// the background service, up to the daemon being online at the relay.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "cli/test_relay.h"
#include "platform/process.h"
#include "test_paths.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cli::testing::ReadText;
using cli::testing::TempTree;
using cli::testing::TestRelay;
using cli::testing::WriteText;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kOrvel = std::string(ORVEL_BUILD_DIR) + "/apps/orvel/orvel";

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay_.Ok()) << relay_.Log();
    WriteText(home() + "/.orvel/config.json", "{\"apiUrl\":\"" + relay_.ApiUrl() + "\"}");
    // No user service manager here: the service falls back to the autostart entry.
    WriteText(bin() + "/systemctl", "#!/bin/sh\necho 'Failed to connect to bus' >&2\nexit 1\n");
    // The sign-in page, approved at once: it calls the address it was given back with a key.
    WriteText(bin() + "/xdg-open",
              "#!/bin/sh\n"
              "port=$(echo \"$1\" | sed -n 's/.*port=\\([0-9]*\\).*/\\1/p')\n"
              "state=$(echo \"$1\" | sed -n 's/.*state=\\([0-9a-f]*\\).*/\\1/p')\n"
              "curl -fsS \"http://127.0.0.1:$port/callback?state=$state&key=$ORVEL_TEST_KEY\" "
              ">/dev/null\n");
    fs::permissions(bin() + "/systemctl", fs::perms::owner_all);
    fs::permissions(bin() + "/xdg-open", fs::perms::owner_all);
    fs::create_directories(work());
  }
  void TearDown() override { run({"service", "uninstall"}); }

  std::string home() const { return home_.path() + "/home"; }
  std::string bin() const { return home_.path() + "/bin"; }
  std::string work() const { return home_.path() + "/my work"; }

  struct Outcome {
    bool ok = false;
    std::string out;
  };
  Outcome run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    platform::ProcessOptions options;
    options.argv = {kOrvel};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.dir = work();
    options.env = {"HOME=" + home(),
                   "XDG_CONFIG_HOME=" + home() + "/.config",
                   "NO_COLOR=1",
                   "ORVEL_HEALTH_PORT=0",
                   "PATH=" + bin() + ":/usr/bin:/bin",
                   "DISPLAY=:99",
                   "WAYLAND_DISPLAY=",
                   std::string("ORVEL_TEST_KEY=") + TestRelay::kKey};
    // An entry of `env` replaces the default of the same name.
    std::erase_if(options.env, [&](const std::string& d) {
      return std::any_of(env.begin(), env.end(), [&](const std::string& e) {
        return e.substr(0, e.find('=')) == d.substr(0, d.find('='));
      });
    });
    options.env.insert(options.env.end(), env.begin(), env.end());
    options.output = platform::OutputMode::kMerged;
    auto r = platform::Run(options, Context::Background(), {.timeout = 120s});
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    return {r->status.Success(), r->out};
  }
  // Waits until `remote list` shows this machine online.
  bool onlineAtRelay() {
    for (int i = 0; i < 150; ++i) {
      if (run({"remote", "list"}).out.find("online") != std::string::npos) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  TestRelay relay_;
  TempTree home_;
};

TEST_F(SetupTest, SetupTakesAFreshHomeToAnOnlineBackgroundDaemon) {
  const Outcome setup = run({"setup"});
  ASSERT_TRUE(setup.ok) << setup.out;
  EXPECT_THAT(setup.out, HasSubstr("✓ Authenticated successfully!"));
  EXPECT_THAT(setup.out, HasSubstr("✓ Remote registered (ID: "));
  EXPECT_THAT(setup.out, HasSubstr("  Workspace: " + work() + "\n"));
  EXPECT_THAT(setup.out, HasSubstr("    " + relay_.Base() + "/v1/mcp\n"));
  EXPECT_THAT(setup.out, HasSubstr("✓ Service installed, enabled, and started"));
  EXPECT_THAT(ReadText(home() + "/.orvel/config.json"), HasSubstr(TestRelay::kKey));
  EXPECT_THAT(ReadText(home() + "/.orvel/remote.json"),
              HasSubstr("\"workspace\": \"" + work() + "\""));
  EXPECT_EQ(ReadText(home() + "/.orvel/service.backend"), "autostart\n");
  EXPECT_TRUE(onlineAtRelay()) << run({"remote", "list"}).out
                               << ReadText(home() + "/.orvel/daemon.log");

  // A second run signs in no more and registers anew.
  const std::string first = ReadText(home() + "/.orvel/remote.json");
  const Outcome again = run({"setup", "--no-service", "--workspace", "rel/dir"});
  ASSERT_TRUE(again.ok) << again.out;
  EXPECT_THAT(again.out, HasSubstr("✓ Already authenticated"));
  EXPECT_THAT(again.out, HasSubstr("    orvel connect --daemon  # background process\n\n"));
  const std::string second = ReadText(home() + "/.orvel/remote.json");
  EXPECT_NE(second, first);
  EXPECT_THAT(second, HasSubstr("\"workspace\": \"rel/dir\""));
}

TEST_F(SetupTest, SetupFailsWhenTheRegistrationCannotBeSaved) {
  fs::create_directories(home() + "/.orvel/remote.json");  // a directory cannot be replaced
  const Outcome setup = run({"setup", "--no-service"});
  EXPECT_FALSE(setup.ok);
  EXPECT_THAT(setup.out, HasSubstr("failed to save remote config: "));
  EXPECT_THAT(setup.out, Not(HasSubstr("Remote registered")));
}

TEST_F(SetupTest, OnboardKeepsTheRegistrationAndClaimsNothingWhenTheServiceFails) {
  WriteText(home() + "/.orvel/config.json",
            "{\"apiUrl\":\"" + relay_.ApiUrl() + "\",\"apiKey\":\"" + TestRelay::kKey + "\"}");
  WriteText(home() + "/.orvel/remote.json",
            "{\"relayUrl\":\"" + relay_.Base() +
                "\",\"remoteId\":\"r-kept\",\"secret\":\"s\",\"workspace\":\"/srv/w\"}");
  WriteText(home_.path() + "/not-a-dir", "");
  // Neither a user manager nor a place for the autostart entry: the install fails.
  const Outcome onboard = run({"onboard", "--no-browser", "--pause"},
                              {"XDG_CONFIG_HOME=" + home_.path() + "/not-a-dir"});
  ASSERT_TRUE(onboard.ok) << onboard.out;
  EXPECT_THAT(onboard.out, HasSubstr("✓ Signed in"));
  EXPECT_THAT(onboard.out, HasSubstr("✓ Computer already registered (workspace: /srv/w)"));
  EXPECT_THAT(onboard.out, HasSubstr("⚠ Could not install background service: "));
  EXPECT_THAT(onboard.out, Not(HasSubstr("running in the background")));
  EXPECT_THAT(onboard.out, Not(HasSubstr("Opening ")));
  EXPECT_THAT(onboard.out, HasSubstr("Press Enter to close this window..."));
  EXPECT_THAT(ReadText(home() + "/.orvel/remote.json"), HasSubstr("r-kept"));
}

TEST_F(SetupTest, OnboardRegistersAFreshMachineAndStartsTheService) {
  const Outcome onboard = run({"onboard", "--no-browser"});
  ASSERT_TRUE(onboard.ok) << onboard.out;
  EXPECT_THAT(onboard.out, HasSubstr("✓ Computer registered (workspace: " + work() + ")"));
  EXPECT_THAT(onboard.out,
              HasSubstr("✓ Your computer is connected and running in the background!"));
  EXPECT_TRUE(onlineAtRelay());
}

}  // namespace
}  // namespace orvel
