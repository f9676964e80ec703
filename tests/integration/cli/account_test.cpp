// The `orvel` binary's account commands as a user runs them: the browser sign-in with a fake
// xdg-open (the service's sign-in page is played by a curl call back), and `status` telling a
// live daemon from a process that merely has its old PID.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

const std::string kOrvel = std::string(ORVEL_BUILD_DIR) + "/apps/orvel/orvel";

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay_.Ok()) << relay_.Log();
    WriteText(home_.path() + "/.orvel/config.json", "{\"apiUrl\":\"" + relay_.ApiUrl() + "\"}");
    fs::create_directories(bin());
  }
  std::string bin() const { return home_.path() + "/bin"; }
  std::string config() const { return ReadText(home_.path() + "/.orvel/config.json"); }

  // The program with the temporary home, the fake bin directory first on PATH, and `env`.
  std::shared_ptr<platform::Process> start(std::vector<std::string> args,
                                           std::vector<std::string> env = {}) {
    platform::ProcessOptions options;
    options.argv = {kOrvel};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = {"HOME=" + home_.path(),
                   "NO_COLOR=1",
                   "ORVEL_HEALTH_PORT=0",
                   "PATH=" + bin() + ":/usr/bin:/bin",
                   "DISPLAY=",
                   "WAYLAND_DISPLAY="};
    // An entry of `env` replaces the default of the same name.
    std::erase_if(options.env, [&](const std::string& d) {
      return std::any_of(env.begin(), env.end(), [&](const std::string& e) {
        return e.substr(0, e.find('=')) == d.substr(0, d.find('='));
      });
    });
    options.env.insert(options.env.end(), env.begin(), env.end());
    auto proc = platform::Process::Start(options);
    EXPECT_TRUE(proc.has_value());
    return proc ? *proc : nullptr;
  }

  struct Outcome {
    int exit = -1;
    std::string out, err;
  };
  // Reads the output until the program ends; `seen` is called with the output so far.
  Outcome finish(platform::Process& p,
                 const std::function<void(const std::string&)>& seen = nullptr) {
    Outcome o;
    const auto end = std::chrono::steady_clock::now() + 60s;
    bool done = false;
    while (!done && std::chrono::steady_clock::now() < end) {
      done = p.ReadOutput(
          [&](platform::Stream s, std::string_view b) {
            (s == platform::Stream::kStdout ? o.out : o.err).append(b);
          },
          std::chrono::steady_clock::now() + 50ms);
      if (seen) seen(o.out);
    }
    if (!done) (void)p.Kill();
    o.exit = p.Wait().code;
    return o;
  }

  TestRelay relay_;
  TempTree home_;
};

TEST_F(AccountTest, BrowserLoginThroughTheDesktopOpener) {
  // The sign-in page, approved at once: it calls the address it was given back with a key.
  WriteText(bin() + "/xdg-open",
            "#!/bin/sh\necho \"$1\" >\"$(dirname \"$0\")/opened\"\n"
            "port=$(echo \"$1\" | sed -n 's/.*port=\\([0-9]*\\).*/\\1/p')\n"
            "state=$(echo \"$1\" | sed -n 's/.*state=\\([0-9a-f]*\\).*/\\1/p')\n"
            "curl -fsS \"http://127.0.0.1:$port/callback?state=$state&key=$ORVEL_TEST_KEY\" "
            ">/dev/null\n");
  fs::permissions(bin() + "/xdg-open", fs::perms::owner_all);
  auto p =
      start({"auth", "login"}, {"DISPLAY=:99", std::string("ORVEL_TEST_KEY=") + TestRelay::kKey});
  ASSERT_TRUE(p);
  Outcome o = finish(*p);
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("  ✓ Authenticated successfully!"));
  EXPECT_THAT(o.out, ::testing::Not(HasSubstr("Open this URL manually")));
  EXPECT_THAT(ReadText(bin() + "/opened"),
              ::testing::StartsWith(relay_.Base() + "/auth/cli-callback?port="));
  EXPECT_THAT(config(), HasSubstr(TestRelay::kKey));
}

// With no graphical session a text browser could take the terminal: the address is printed and
// the opener never runs. The user then opens it elsewhere.
TEST_F(AccountTest, BrowserLoginWithoutADisplayPrintsTheAddress) {
  WriteText(bin() + "/xdg-open", "#!/bin/sh\ntouch \"$(dirname \"$0\")/opened\"\n");
  fs::permissions(bin() + "/xdg-open", fs::perms::owner_all);
  auto p = start({"auth", "login"});
  ASSERT_TRUE(p);
  bool called = false;
  Outcome o = finish(*p, [&](const std::string& out) {
    const auto at = out.find("/auth/cli-callback?port=");
    if (called || at == std::string::npos || out.find('\n', at) == std::string::npos) return;
    called = true;
    const std::string port = out.substr(at + 24, out.find('&', at) - at - 24);
    const std::string state = out.substr(out.find("state=", at) + 6, 32);
    platform::ProcessOptions curl;
    curl.argv = {
        "curl", "-fsS", "-o", "/dev/null",
        "http://127.0.0.1:" + port + "/callback?state=" + state + "&key=" + TestRelay::kKey};
    auto r = platform::Run(curl, Context::Background());
    EXPECT_TRUE(r && r->status.Success()) << (r ? r->err : r.error().message());
  });
  EXPECT_TRUE(called) << o.out;
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_THAT(o.out,
              HasSubstr("  Could not open browser automatically.\n  Open this URL manually:\n\n  " +
                        relay_.Base() + "/auth/cli-callback?port="));
  EXPECT_FALSE(fs::exists(bin() + "/opened"));
  EXPECT_THAT(config(), HasSubstr(TestRelay::kKey));
}

TEST_F(AccountTest, StatusKnowsARunningDaemonFromAReusedPid) {
  WriteText(home_.path() + "/.orvel/config.json",
            "{\"apiUrl\":\"" + relay_.ApiUrl() + "\",\"apiKey\":\"" + TestRelay::kKey + "\"}");
  // The PID of a live process that is not the daemon: this test's own.
  WriteText(home_.path() + "/.orvel/orvel.pid", std::to_string(::getpid()));
  auto status = start({"status"});
  ASSERT_TRUE(status);
  Outcome o = finish(*status);
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("\n  ● Stopped\n"));
  EXPECT_FALSE(fs::exists(home_.path() + "/.orvel/orvel.pid"));

  // A real daemon (registered, so that it starts) holds the lock and wrote its PID.
  ASSERT_EQ(finish(*start({"remote", "init"})).exit, 0);
  auto daemon = start({"connect"});
  ASSERT_TRUE(daemon);
  const std::string pid_file = home_.path() + "/.orvel/orvel.pid";
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (ReadText(pid_file) != std::to_string(daemon->Pid()) &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  o = finish(*start({"status"}));
  EXPECT_THAT(o.out, HasSubstr("  ● Running (PID: " + std::to_string(daemon->Pid()) + ")\n"));
  (void)daemon->Terminate();
  EXPECT_TRUE(daemon->WaitFor(30s).has_value());
}

// With colour on (a terminal, here script(1)'s), the codes go around padded cells, so the
// columns line up as they do without colour.
TEST_F(AccountTest, RemoteListKeepsItsColumnsInColour) {
  WriteText(home_.path() + "/.orvel/config.json",
            "{\"apiUrl\":\"" + relay_.ApiUrl() + "\",\"apiKey\":\"" + TestRelay::kKey + "\"}");
  ASSERT_EQ(finish(*start({"remote", "init"})).exit, 0);
  platform::ProcessOptions options;
  options.argv = {"script", "-qec", kOrvel + " remote list", "/dev/null"};
  options.env = {"HOME=" + home_.path(), "NO_COLOR=", "TERM=xterm"};
  auto run = platform::Run(options, Context::Background(), {.timeout = 60s});
  ASSERT_TRUE(run.has_value()) << run.error().message();
  ASSERT_TRUE(run->status.Success()) << run->out << run->err;
  EXPECT_THAT(run->out, HasSubstr("\x1b[2mNAME"));
  std::string plain;
  for (std::size_t i = 0; i < run->out.size(); ++i) {
    if (run->out[i] == '\x1b') {
      i = run->out.find('m', i);
      continue;
    }
    if (run->out[i] != '\r') plain += run->out[i];
  }
  const auto header = plain.find("  NAME");
  ASSERT_NE(header, std::string::npos) << plain;
  const auto row = plain.find('\n', header) + 1;
  const std::string head_line = plain.substr(header, plain.find('\n', header) - header);
  const std::string row_line = plain.substr(row, plain.find('\n', row) - row);
  EXPECT_EQ(head_line.find("TYPE"), row_line.find("machine")) << plain;
  EXPECT_EQ(head_line.find("STATUS"), row_line.find("offline")) << plain;
  EXPECT_EQ(head_line.find("CAPABILITIES"), row_line.find("offline") + 11) << plain;
}

}  // namespace
}  // namespace orvel
