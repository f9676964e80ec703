// `orvel update` as a user runs it: a copy of the built program in a temporary directory runs
// as the daemon (autostart backend, retrying a relay that is not there), and a real
// orvel-relay serves the update site that scripts/publish-update.sh fills.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/context.h"
#include "platform/build_target.h"
#include "platform/process.h"
#include "test_paths.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

const std::string kBuild = ORVEL_BUILD_DIR;
const std::string kSource = ORVEL_SOURCE_DIR;

// The whole file at an absolute path.
std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class UpdateEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ORVEL_BUILT_WITH_TEST_KEY) {
      GTEST_SKIP() << "orvel was built with a release key other than tests/keys' test key";
    }
    std::string tmpl = (fs::temp_directory_path() / "orvel-update-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    home_ = root_ + "/home";
    program_ = root_ + "/bin/orvel";
    site_ = root_ + "/site";
    fs::create_directories(home_ + "/.orvel");
    fs::create_directories(root_ + "/bin");
    fs::create_directories(root_ + "/fakebin");
    fs::copy_file(kBuild + "/apps/orvel/orvel", program_);
    // No user service manager here: the service runs on the autostart backend.
    std::ofstream(root_ + "/fakebin/systemctl") << "#!/bin/sh\nexit 1\n";
    fs::permissions(root_ + "/fakebin/systemctl", fs::perms::owner_all);
    std::ofstream(home_ + "/.orvel/remote.json")
        << R"({"relayUrl": "ws://127.0.0.1:9", "remoteId": "r-1", "secret": "s", "workspace": ")"
        << home_ << "\"}";
    const char* path = std::getenv("PATH");
    env_ = {"HOME=" + home_, "XDG_CONFIG_HOME=" + home_ + "/.config",
            "PATH=" + root_ + "/fakebin:" + (path ? path : "/usr/bin:/bin"), "ORVEL_HEALTH_PORT=0",
            "NO_COLOR=1"};
    startRelay();
    // The daemon of the program copy, as the service commands start it.
    std::ofstream(home_ + "/.orvel/service.backend") << "autostart\n";
    const auto [started, said] = run({"service", "start"});
    ASSERT_TRUE(started) << said;
    ASSERT_GT(daemon(), 0) << said;
  }
  void TearDown() override {
    if (root_.empty()) return;
    run({"service", "stop"});
    if (relay_) {
      (void)relay_->SignalLeader(SIGTERM);
      (void)relay_->WaitFor(30s);
    }
    fs::remove_all(root_);
  }

  void startRelay() {
    orvel::platform::ProcessOptions options;
    const std::string log = root_ + "/relay.log";
    options.argv = {kBuild + "/apps/orvel-relay/orvel-relay",
                    "--listen",
                    "127.0.0.1:0",
                    "--data-dir",
                    root_ + "/relay",
                    "--log-file",
                    log,
                    "--update-dir",
                    site_};
    options.env = {"ORVEL_RELAY_API_KEY=", "ORVEL_RELAY_API_KEY_FILE="};
    auto proc = orvel::platform::Process::Start(options);
    ASSERT_TRUE(proc.has_value()) << proc.error().message();
    relay_ = *proc;
    // RE2, not std::regex: g++ 12 warns inside std::regex under the sanitizer build.
    const RE2 listening(R"re("msg":"listening","addr":"127\.0\.0\.1:(\d+)")re");
    std::string port;
    const auto end = std::chrono::steady_clock::now() + 60s;
    std::string text;
    while (!RE2::PartialMatch(text = contentOf(log), listening, &port)) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << text;
      std::this_thread::sleep_for(50ms);
    }
    site_url_ = "http://127.0.0.1:" + port + "/releases";
  }

  // Publishes the newer build under `version` with the test key.
  void publish(const std::string& version) {
    auto r =
        orvel::platform::Run({.argv = {kSource + "/scripts/publish-update.sh", site_,
                                       kBuild + "/tests/integration/update/orvel_next_version",
                                       kSource + "/tests/keys/update-test-private.pem", version},
                              .output = orvel::platform::OutputMode::kMerged},
                             orvel::Context::Background(), {.timeout = 60s});
    ASSERT_TRUE(r.has_value() && r->status.Success()) << (r ? r->out : r.error().message());
  }
  std::string asset(const std::string& version) {
    return site_ + "/v" + version + "/orvel-linux-" + std::string(orvel::platform::TargetArch());
  }

  static std::string assetName() {
    return "orvel-linux-" + std::string(orvel::platform::TargetArch());
  }

  // Runs the program copy as the user would, with the temporary HOME; site_url replaces the
  // relay's update site.
  std::pair<bool, std::string> run(std::vector<std::string> args, std::string site_url = "") {
    args.insert(args.begin(), program_);
    std::vector<std::string> env = env_;
    env.push_back("ORVEL_UPDATE_URL=" + (site_url.empty() ? site_url_ : site_url));
    auto r = orvel::platform::Run(
        {.argv = args, .env = env, .output = orvel::platform::OutputMode::kMerged},
        orvel::Context::Background(), {.timeout = 120s});
    EXPECT_TRUE(r.has_value());
    if (!r) return {false, ""};
    return {r->status.Success(), r->out};
  }
  // The version of the program the process runs, asked of its executable itself.
  std::string versionOf(const std::string& exe) {
    auto r = orvel::platform::Run({.argv = {exe, "version"}}, orvel::Context::Background(),
                                  {.timeout = 30s});
    return r ? r->out : "";
  }
  // The lock holder, as `service status` reports it; 0 when none runs.
  int daemon() {
    const std::string status = run({"service", "status"}).second;
    static const RE2 running(R"(Running \(PID: (\d+)\))");
    int pid = 0;
    return RE2::PartialMatch(status, running, &pid) ? pid : 0;
  }

  std::string root_, home_, program_, site_, site_url_;
  std::vector<std::string> env_;
  std::shared_ptr<orvel::platform::Process> relay_;
};

TEST_F(UpdateEndToEnd, RefusedBuildsLeaveTheProgramAndDaemonAlone) {
  const int pid = daemon();
  const std::string original = contentOf(program_);

  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string site_url;  // empty: the relay's site
    std::string want;
  } cases[] = {
      {"tampered build",
       [&] {
         publish("50.0.0");
         std::fstream f(asset("50.0.0"), std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(1000);
         f.put('\x42');
       },
       "", "refusing " + assetName() + " 50.0.0: signature does not match"},
      {"truncated build",
       [&] {
         publish("51.0.0");
         fs::resize_file(asset("51.0.0"), fs::file_size(asset("51.0.0")) / 2);
       },
       "", "refusing " + assetName() + " 51.0.0: signature does not match"},
      {"unsigned build",
       [&] {
         publish("52.0.0");
         fs::remove(asset("52.0.0") + ".sig");
       },
       "", "refusing " + assetName() + " 52.0.0: the update site publishes no signature"},
      {"announced but not published",
       [&] { std::ofstream(site_ + "/latest/version.txt") << "53.0.0\n"; }, "",
       "download failed: HTTP 404"},
      {"site unreachable", [] {}, "http://127.0.0.1:9/releases",
       "failed to check for updates: Get \"http://127.0.0.1:9/releases/latest/version.txt\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    const auto [ok, out] = run({"update"}, c.site_url);
    EXPECT_FALSE(ok) << out;
    EXPECT_THAT(out, HasSubstr(c.want));
    EXPECT_TRUE(contentOf(program_) == original);
    EXPECT_FALSE(fs::exists(program_ + ".new"));
    EXPECT_FALSE(fs::exists(program_ + ".old"));
    EXPECT_EQ(daemon(), pid);
  }
}

TEST_F(UpdateEndToEnd, UpdatesTheProgramAndRestartsTheDaemonOnTheNewBuild) {
  const int old_pid = daemon();
  EXPECT_THAT(versionOf("/proc/" + std::to_string(old_pid) + "/exe"),
              HasSubstr(ORVEL_CURRENT_VERSION));
  publish(ORVEL_NEXT_VERSION);

  const auto [updated, out] = run({"update"});
  ASSERT_TRUE(updated) << out;
  EXPECT_THAT(out, HasSubstr("Latest version:  " ORVEL_NEXT_VERSION "\n"));
  EXPECT_THAT(out, HasSubstr("✓ Updated to " ORVEL_NEXT_VERSION));
  EXPECT_THAT(out, HasSubstr("Restarting background service..."));

  // The daemon found through its lock, not its executable's name, was replaced by one running
  // the new build from the program path; the previous build is gone.
  const int new_pid = daemon();
  ASSERT_GT(new_pid, 0) << out;
  EXPECT_NE(new_pid, old_pid);
  EXPECT_THAT(versionOf("/proc/" + std::to_string(new_pid) + "/exe"),
              HasSubstr(ORVEL_NEXT_VERSION));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(new_pid) + "/exe"), program_);
  EXPECT_THAT(versionOf(program_), HasSubstr(ORVEL_NEXT_VERSION));
  EXPECT_EQ(fs::status(program_).permissions(), fs::perms(0755));
  EXPECT_FALSE(fs::exists(program_ + ".new"));
  EXPECT_FALSE(fs::exists(program_ + ".old"));

  // Up to date now; a ".old" left behind by an interrupted update goes at the next one.
  std::ofstream(program_ + ".old") << "left over";
  const auto [again, said_again] = run({"update"});
  ASSERT_TRUE(again) << said_again;
  EXPECT_THAT(said_again, HasSubstr("Already up to date!"));
  EXPECT_FALSE(fs::exists(program_ + ".old"));
  EXPECT_EQ(daemon(), new_pid);
}

}  // namespace
