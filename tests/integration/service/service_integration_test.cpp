// `orvel service ...` as a user runs it, with a temporary HOME and a daemon that keeps trying
// to reach a relay that is not there (so it runs until it is stopped).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "core/context.h"
#include "platform/process.h"
#include "test_paths.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const std::string kOrvel = std::string(ORVEL_BUILD_DIR) + "/apps/orvel/orvel";

// Records every call in $FAKE_SYSTEMCTL_DIR/calls. "start" and "enable --now" start the daemon
// named by FAKE_ORVEL the way the unit would; FAKE_SYSTEMCTL_FAIL=1 plays a machine without a
// user service manager.
constexpr char kFakeSystemctl[] = R"(#!/bin/sh
echo "$*" >> "$FAKE_SYSTEMCTL_DIR/calls"
[ "$FAKE_SYSTEMCTL_FAIL" = 1 ] && { echo "Failed to connect to bus" >&2; exit 1; }
shift
case "$1" in
  start) setsid "$FAKE_ORVEL" connect --headless </dev/null >/dev/null 2>&1 & ;;
  show) echo "ActiveState=active" ;;
esac
exit 0
)";

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Whether pid still runs; a process that has ended but is not reaped yet (its parent may be
// this test, the nearest subreaper) counts as gone.
bool running(int pid) {
  ::waitpid(pid, nullptr, WNOHANG);
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// A stop returns once the daemon has finished its ordered shutdown and let go of its instance
// lock; the process itself is gone a moment later (longer under a sanitizer, whose checks run
// at exit). Waits up to 10 s for that moment; answers whether it came.
bool ended(int pid) {
  for (int i = 0; i < 200 && running(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return !running(pid);
}

int pidIn(const std::string& text) {
  const auto at = text.find("PID: ");
  return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + 5);
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvel-svc-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    home_ = root_ + "/home";
    fs::create_directories(home_ + "/.orvel");
    fs::create_directories(root_ + "/fakebin");
    std::ofstream(root_ + "/fakebin/systemctl") << kFakeSystemctl;
    fs::permissions(root_ + "/fakebin/systemctl", fs::perms::owner_all);
    std::ofstream(root_ + "/fakebin/loginctl") << "#!/bin/sh\necho Linger=no\n";
    fs::permissions(root_ + "/fakebin/loginctl", fs::perms::owner_all);
    // A registration whose relay refuses connections: the daemon keeps retrying.
    std::ofstream(home_ + "/.orvel/remote.json")
        << R"({"relayUrl": "ws://127.0.0.1:9", "remoteId": "r-1", "secret": "s", "workspace": ")"
        << home_ << "\"}";
    program_ = kOrvel;
  }
  void TearDown() override {
    run({"service", "uninstall"});
    fs::remove_all(root_);
  }

  struct Outcome {
    bool ok = false;
    std::string out;
  };
  Outcome run(std::vector<std::string> args) {
    args.insert(args.begin(), program_);
    const char* path = std::getenv("PATH");
    auto r = orvel::platform::Run(
        {.argv = args,
         .env = {"HOME=" + home_, "XDG_CONFIG_HOME=" + home_ + "/.config",
                 "PATH=" + root_ + "/fakebin:" + (path ? path : "/usr/bin:/bin"),
                 "FAKE_SYSTEMCTL_DIR=" + root_,
                 std::string("FAKE_SYSTEMCTL_FAIL=") + (no_manager_ ? "1" : "0"),
                 "FAKE_ORVEL=" + program_, "ORVEL_HEALTH_PORT=0", "NO_COLOR=1"},
         .output = orvel::platform::OutputMode::kMerged},
        orvel::Context::Background(), {.timeout = 120s});
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    return {r->status.Success(), r->out};
  }
  std::string calls() { return slurp(root_ + "/calls"); }
  std::string backend() { return slurp(home_ + "/.orvel/service.backend"); }

  std::string root_, home_, program_;
  bool no_manager_ = false;
};

TEST_F(ServiceTest, SystemdInstallWritesTheUnitStartsItAndReportsTheRunningDaemon) {
  const Outcome install = run({"service", "install"});
  ASSERT_TRUE(install.ok) << install.out;
  EXPECT_THAT(install.out, HasSubstr("✓ Service installed, enabled, and started"));
  const int pid = pidIn(install.out);
  ASSERT_GT(pid, 0) << install.out;
  EXPECT_TRUE(running(pid));
  EXPECT_EQ(backend(), "systemd\n");
  EXPECT_THAT(calls(), HasSubstr("--user daemon-reload\n--user enable orvel.service\n"
                                 "--user start orvel.service\n"));
  const std::string unit = slurp(home_ + "/.config/systemd/user/orvel.service");
  EXPECT_THAT(unit, HasSubstr("ExecStart=" + program_ + " connect --headless\n"));
  EXPECT_THAT(unit, HasSubstr("Restart=on-failure\n"));

  // A second start finds the running daemon instead of starting another.
  const Outcome again = run({"service", "start"});
  EXPECT_THAT(again.out, HasSubstr("• Already running (PID: " + std::to_string(pid) + ")"));

  const Outcome status = run({"service", "status"});
  EXPECT_THAT(status.out, HasSubstr("● Running (PID: " + std::to_string(pid) + ")"));
  EXPECT_THAT(status.out, HasSubstr("ActiveState=active"));
  // Without lingering the user manager ends at log-out, and the service with it.
  EXPECT_THAT(status.out, HasSubstr("loginctl enable-linger"));

  const Outcome stop = run({"service", "stop"});
  EXPECT_THAT(stop.out, HasSubstr("✓ Service stopped"));
  EXPECT_THAT(calls(), HasSubstr("--user stop orvel.service\n"));
  EXPECT_TRUE(ended(pid));
  EXPECT_THAT(run({"service", "status"}).out, HasSubstr("● Stopped"));
}

// An update renames the program under the running daemon: restart must still find it (by the
// instance lock) and stop it, not leave the old code running beside a refused new copy.
TEST_F(ServiceTest, RestartReplacesADaemonWhoseExecutableWasRenamed) {
  fs::create_directories(root_ + "/app");
  program_ = root_ + "/app/orvel";
  fs::copy_file(kOrvel, program_);
  const Outcome install = run({"service", "install"});
  const int old_pid = pidIn(install.out);
  ASSERT_GT(old_pid, 0) << install.out;

  fs::rename(program_, program_ + ".old");
  fs::copy_file(kOrvel, program_);
  const Outcome restart = run({"service", "restart"});
  ASSERT_TRUE(restart.ok) << restart.out;
  const int new_pid = pidIn(restart.out);
  EXPECT_GT(new_pid, 0) << restart.out;
  EXPECT_NE(new_pid, old_pid);
  EXPECT_TRUE(ended(old_pid));
  EXPECT_THAT(restart.out, HasSubstr("✓ Service started (PID: "));
}

// The daemon exits at once (here: no registration): start must not claim it runs.
TEST_F(ServiceTest, StartReportsADaemonThatDidNotStayRunning) {
  fs::remove(home_ + "/.orvel/remote.json");
  const Outcome start = run({"service", "start"});
  EXPECT_FALSE(start.ok);
  EXPECT_THAT(start.out, Not(HasSubstr("Service started")));
  EXPECT_THAT(start.out, HasSubstr("did not stay running"));
}

TEST_F(ServiceTest, WithoutAUserManagerTheAutostartEntryIsUsedAndCleansUpTwice) {
  no_manager_ = true;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const Outcome install = run({"service", "install"});
    ASSERT_TRUE(install.ok) << install.out;
    EXPECT_THAT(install.out, HasSubstr("orvel.desktop"));
    const int pid = pidIn(install.out);
    ASSERT_GT(pid, 0) << install.out;
    EXPECT_EQ(backend(), "autostart\n");
    const std::string entry = home_ + "/.config/autostart/orvel.desktop";
    EXPECT_THAT(slurp(entry), HasSubstr("Exec=" + program_ + " connect --headless\n"));

    const Outcome status = run({"service", "status"});
    EXPECT_THAT(status.out, HasSubstr("● Running (PID: " + std::to_string(pid) + ")"));
    EXPECT_THAT(status.out, HasSubstr("Autostart entry: " + entry));

    EXPECT_TRUE(run({"service", "stop"}).ok);
    EXPECT_TRUE(ended(pid));
    const Outcome uninstall = run({"service", "uninstall"});
    EXPECT_THAT(uninstall.out, HasSubstr("✓ Service removed"));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(fs::exists(home_ + "/.orvel/service.backend"));
  }
  EXPECT_TRUE(run({"service", "uninstall"}).ok);
}

TEST_F(ServiceTest, LogsBeforeAnyDaemonRanGiveTheHints) {
  const Outcome logs = run({"service", "logs"});
  EXPECT_TRUE(logs.ok);
  EXPECT_THAT(logs.out, HasSubstr("No log file yet at " + home_ + "/.orvel/daemon.log"));
}

// Follows daemon.log with `tail -F` and, when `tail` fails, by polling the file: either way
// the output starts near the end of the log and goes on with every line appended later.
TEST_F(ServiceTest, LogsFollowTheEndOfTheLogAndWhatIsAppended) {
  struct Case {
    const char* name;
    bool tail_fails;
    const char* shown;   // near the end of the log: in the output
    const char* hidden;  // too far back: not in it
  };
  // 1000 lines of 41 bytes: `tail -n 50` starts at line 951; polling starts 32768 bytes before
  // the end, inside line 201.
  const Case cases[] = {
      {"tail", false, "line 0951 ", "line 0950 "},
      {"polling", true, "line 0202 ", "line 0201 "},
  };
  const std::string log = home_ + "/.orvel/daemon.log";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream out(log, std::ios::trunc);
      char line[64];
      for (int i = 1; i <= 1000; ++i) {
        std::snprintf(line, sizeof line, "line %04d %030d\n", i, 0);
        out << line;
      }
    }
    if (c.tail_fails) {
      std::ofstream(root_ + "/fakebin/tail") << "#!/bin/sh\nexit 1\n";
      fs::permissions(root_ + "/fakebin/tail", fs::perms::owner_all);
    }
    const char* path = std::getenv("PATH");
    auto logs = orvel::platform::Process::Start(
        {.argv = {program_, "service", "logs"},
         .env = {"HOME=" + home_, "PATH=" + root_ + "/fakebin:" + (path ? path : "/usr/bin:/bin"),
                 "NO_COLOR=1"},
         .output = orvel::platform::OutputMode::kMerged});
    ASSERT_TRUE(logs.has_value()) << logs.error().message();
    // Ends the command and its `tail` however the case ends.
    const std::shared_ptr<orvel::platform::Process> process = *logs;
    const auto stop = std::shared_ptr<void>(nullptr, [process](void*) {
      process->KillTree();
      process->Wait();
    });
    std::string out;
    // Reads until `want` shows up (or the command ends, or a minute passes: then it fails).
    auto readUntil = [&](const std::string& want) {
      const auto deadline = orvel::platform::Process::Clock::now() + 60s;
      while (out.find(want) == std::string::npos &&
             orvel::platform::Process::Clock::now() < deadline) {
        const bool ended = process->ReadOutput(
            [&](orvel::platform::Stream, std::string_view data) { out.append(data); },
            orvel::platform::Process::Clock::now() + 200ms);
        if (ended) break;
      }
      return out.find(want) != std::string::npos;
    };
    ASSERT_TRUE(readUntil("line 1000 ")) << out;
    EXPECT_THAT(out, HasSubstr(c.shown));
    EXPECT_THAT(out, Not(HasSubstr(c.hidden)));
    std::ofstream(log, std::ios::app) << "appended after the start\n";
    EXPECT_TRUE(readUntil("appended after the start")) << out.substr(out.size() - 100);
    EXPECT_FALSE(process->TryWait().has_value()) << "logs ended instead of following";
  }
}

}  // namespace
