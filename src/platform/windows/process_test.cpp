#include "platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/daemonize.h"
#include "platform/process_alive.h"
#include "platform/signals.h"
#include "platform/test_support.h"

namespace orvel::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string childPath() {
  auto self = SelfExecutable();
  return (std::filesystem::path(*self).parent_path() / "platform_test_child.exe").string();
}

RunResult run(std::vector<std::string> argv, RunOptions options = {},
              OutputMode output = OutputMode::kSeparate) {
  auto result = Run({.argv = std::move(argv), .output = output}, Context::Background(), options);
  EXPECT_TRUE(result.has_value()) << result.error().message();
  return result.value_or(RunResult{});
}

TEST(WindowsProcess, CollectsOutputAndExitCode) {
  RunResult r = run({childPath(), "exit", "3"});
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.status.code, 3);
  EXPECT_EQ(r.status.ToString(), "exit status 3");

  RunResult merged = run({childPath(), "exit", "0"}, {}, OutputMode::kMerged);
  EXPECT_EQ(merged.out.size(), 6u);
  EXPECT_TRUE(merged.status.Success());
}

// Arguments reach the child as given, whatever the quoting rules of the command line need.
TEST(WindowsProcess, PassesArgumentsThrough) {
  const std::vector<std::string> args = {"plain",      "two words",       "quote\"inside",
                                         "trailing\\", "back\\\\\"slash", ""};
  std::vector<std::string> argv = {childPath(), "args"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string expected;
  for (const auto& a : args) expected += a + "\r\n";
  EXPECT_EQ(run(argv).out, expected);
}

// cmd receives the text as it is: quotes and operators are its own to read.
TEST(WindowsProcess, RunsShellTextThroughCmd) {
  EXPECT_EQ(ShellArgv("x")[0], "cmd");
  RunResult r = run(ShellArgv("echo \"a  b\"& echo second 1>&2& exit /b 4"));
  EXPECT_EQ(r.out, "\"a  b\"\r\n");
  EXPECT_EQ(r.err, "second \r\n");
  EXPECT_EQ(r.status.code, 4);
}

TEST(WindowsProcess, StartErrorsNameTheStep) {
  auto missing = Process::Start({.argv = {"orvel-no-such-program"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound()) << missing.error().message();

  auto bad_dir = Process::Start({.argv = {childPath(), "exit", "0"}, .dir = "C:\\no\\such\\dir"});
  ASSERT_FALSE(bad_dir);
  EXPECT_TRUE(bad_dir.error().message().starts_with("chdir C:\\no\\such\\dir: "))
      << bad_dir.error().message();
}

// The time limit ends the child and what it started, which left its console group.
TEST(WindowsProcess, TimeLimitEndsTheWholeTree) {
  auto proc = Process::Start({.argv = {childPath(), "tree"}});
  ASSERT_TRUE(proc) << proc.error().message();
  std::string out;
  ASSERT_TRUE(testing::WaitUntil([&] {
    (*proc)->DrainAvailable([&](Stream, std::string_view data) { out.append(data); });
    return out.find('\n') != std::string::npos;
  }));
  const int grandchild = std::stoi(out);
  EXPECT_TRUE(IsProcessRunning(grandchild));
  ASSERT_TRUE((*proc)->KillTree());
  const ExitStatus status = (*proc)->Wait();
  EXPECT_EQ(status.ToString(), "signal: killed");
  EXPECT_TRUE(testing::WaitUntil([&] { return !IsProcessRunning(grandchild); }));

  RunResult r = run({childPath(), "sleep"}, {.timeout = milliseconds(300)});
  EXPECT_TRUE(r.interrupted);
  EXPECT_EQ(r.status.signal, kSignalKill);
}

TEST(WindowsProcess, ChildEnvironmentMatchesNamesWithoutCase) {
  ASSERT_EQ(_putenv_s("ORVEL_TEST_VAR", "old"), 0);
  const auto env = ChildEnvironment({"orvel_test_var=new"});
  EXPECT_EQ(std::count_if(env.begin(), env.end(),
                          [](const std::string& e) {
                            return e.size() > 15 &&
                                   _strnicmp(e.c_str(), "ORVEL_TEST_VAR=", 15) == 0;
                          }),
            1);
  EXPECT_NE(std::find(env.begin(), env.end(), "orvel_test_var=new"), env.end());
}

}  // namespace
}  // namespace orvel::platform
