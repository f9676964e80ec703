#include "platform/daemonize.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "platform/test_support.h"

namespace orvel::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WaitUntil;

TEST(SelfExecutable, IsThisProgram) {
  auto exe = SelfExecutable();
  ASSERT_TRUE(exe.has_value()) << exe.error().message();
  EXPECT_TRUE(fs::path(*exe).is_absolute());
  EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));
}

// Gone from the process table: reaped by us or, once reparented, by init. A zombie of ours
// would stay forever.
bool reaped(int pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

TEST(SpawnDetached, StartsAChildThatOwesUsNothing) {
  TempDir dir;
  dir.Put("daemon.log", "before\n");
  // Signal state and descriptors a careless spawn would pass on: an ignored signal, a blocked
  // one, and a descriptor without close-on-exec.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR1, &ignore, &previous);
  sigset_t usr2, old_mask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &usr2, &old_mask);
  dir.Put("marker", "");
  const int leaked = ::open(dir.Abs("marker").c_str(), O_RDONLY);
  ASSERT_GE(leaked, 0);

  const std::string script =
      "echo to-stdout; echo to-stderr >&2; "
      "{ echo pid $$; echo sid $(cut -d' ' -f6 /proc/$$/stat); "
      "for f in /proc/$$/fd/*; do echo fd${f##*/} $(readlink $f); done; } >" +
      dir.Abs("report.tmp") + " && mv " + dir.Abs("report.tmp") + " " + dir.Abs("report");
  auto pid = SpawnDetached(
      {.argv = {"sh", "-c", script}, .output_path = dir.Abs("daemon.log"), .output_mode = 0600});
  // The shell blocks signals of its own while it waits for a command: cat shows the state as
  // the child received it.
  auto status_pid =
      SpawnDetached({.argv = {"cat", "/proc/self/status"}, .output_path = dir.Abs("status")});
  ::close(leaked);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_TRUE(pid.has_value()) << pid.error().message();
  ASSERT_TRUE(status_pid.has_value()) << status_pid.error().message();

  ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir.Abs("report")) && reaped(*status_pid); }));
  std::map<std::string, std::string> report;
  std::istringstream lines(dir.Get("report") + dir.Get("status"));
  for (std::string key, value; lines >> key && std::getline(lines, value);) {
    const size_t start = value.find_first_not_of(" \t");
    report[key] = start == std::string::npos ? "" : value.substr(start);
  }
  EXPECT_EQ(report["pid"], std::to_string(*pid));
  EXPECT_EQ(report["sid"], std::to_string(*pid)) << "not in a session of its own";
  EXPECT_EQ(std::stoull(report["SigIgn:"], nullptr, 16) & (1ull << (SIGUSR1 - 1)), 0u);
  EXPECT_EQ(std::stoull(report["SigBlk:"], nullptr, 16) & (1ull << (SIGUSR2 - 1)), 0u);
  EXPECT_EQ(report["fd0"], "/dev/null");
  EXPECT_EQ(report["fd2"], dir.Abs("daemon.log"));
  for (const auto& [key, target] : report) EXPECT_NE(target, dir.Abs("marker")) << key;

  EXPECT_TRUE(WaitUntil([&] { return reaped(*pid); })) << "the child was left a zombie";
  EXPECT_EQ(dir.Get("daemon.log"), "before\nto-stdout\nto-stderr\n");
}

TEST(SpawnDetached, DiscardsOutputItCannotWrite) {
  TempDir dir;
  auto pid = SpawnDetached({.argv = {"/bin/sh", "-c", "echo lost; : >" + dir.Abs("ran")},
                            .output_path = dir.Abs("missing/daemon.log")});
  ASSERT_TRUE(pid.has_value()) << pid.error().message();
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(dir.Abs("ran")) && reaped(*pid); }));
}

TEST(SpawnDetached, ReportsProgramsThatCannotStart) {
  TempDir dir;
  dir.Put("not-executable", "#!/bin/sh\n");
  const struct {
    std::string program;
    std::string message;
  } cases[] = {
      {"/nonexistent/prog", "fork/exec /nonexistent/prog: no such file or directory"},
      {dir.Abs("not-executable"), "fork/exec " + dir.Abs("not-executable") + ": permission denied"},
      {"orvel-no-such-program",
       "exec: \"orvel-no-such-program\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    auto pid = SpawnDetached({.argv = {c.program}});
    ASSERT_FALSE(pid.has_value()) << c.program;
    EXPECT_EQ(pid.error().message(), c.message);
  }
}

}  // namespace
}  // namespace orvel::platform
