#include "tools/exec/execute_command.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/json.h"

namespace orvel::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits (bounded) until pid has ended: gone from /proc or a zombie waiting for its reaper.
bool waitDead(int pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(fs::path("/proc") / std::to_string(pid) / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (stat.empty()) return true;
    const auto paren = stat.rfind(')');
    if (paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class ExecuteCommandTest : public testing::Test {
 protected:
  ExecuteCommandTest() {
    std::string tmpl = (fs::temp_directory_path() / "orvel-exec-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~ExecuteCommandTest() override { fs::remove_all(dir_); }

  ExecuteCommandExecutor executor(std::vector<std::string> blocklist = {}) {
    return ExecuteCommandExecutor(
        {std::make_shared<workspace::SharedWorkspace>(dir_.string()), std::move(blocklist)});
  }

  // The text of a successful call; fails the test on an error.
  std::string run(std::string_view args, const Context& ctx = Context::Background()) {
    auto r = executor().Execute(ctx, args);
    if (!r) {
      ADD_FAILURE() << args << ": " << r.error().message();
      return "";
    }
    auto v = json::Parse(*r);
    return std::string(v->at("content").at(0).at("text").as_string());
  }

  std::string fail(std::string_view args, std::vector<std::string> blocklist = {}) {
    auto r = executor(std::move(blocklist)).Execute(Context::Background(), args);
    if (r) {
      ADD_FAILURE() << args << " succeeded: " << *r;
      return "";
    }
    return r.error().message();
  }

  fs::path dir_;
};

TEST_F(ExecuteCommandTest, OutputStreamsAndExitErrors) {
  EXPECT_EQ(run(R"({"command":"echo hello"})"), "hello");
  EXPECT_EQ(run(R"({"command":"echo out; echo err >&2; exit 3"})"),
            "out\nerr\n(exit error: exit status 3)");
  // Standard error alone with a clean exit is a normal result.
  EXPECT_EQ(run(R"({"command":"echo '  warn  ' >&2"})"), "warn");
  EXPECT_EQ(run(R"({"command":"true"})"), "");
  EXPECT_EQ(fail(R"({"command":"exit 1"})"), "command failed: exit status 1");
  EXPECT_EQ(fail(R"({"command":"kill -TERM $$"})"), "command failed: signal: terminated");
  // Bytes that are not text come back as U+FFFD.
  EXPECT_EQ(run(R"({"command":"printf 'a\\000b\\377\\376c'"})"), "a\uFFFDb\uFFFDc");
}

TEST_F(ExecuteCommandTest, ArgumentErrorsAndBlockList) {
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      {"", "parse args: unexpected end of JSON input"},
      {"[1]", "parse args: json: cannot unmarshal array into value of type ExecuteCommandArgs"},
      {R"({"command":5})",
       "parse args: json: cannot unmarshal number into field command of type string"},
      {R"({"command":"x","timeout":"1"})",
       "parse args: json: cannot unmarshal string into field timeout of type int64"},
      {"null", "command is required"},
      {R"({"command":""})", "command is required"},
      {R"({"command":"sudo SHUTDOWN -h now"})", "command is blocklisted"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fail(c.args), c.want) << c.args;
  }

  // A configured list replaces the defaults, and a refused command never starts.
  const fs::path marker = dir_ / "marker";
  EXPECT_EQ(fail(R"({"command":"touch marker"})", {"touch\\s"}), "command is blocklisted");
  EXPECT_FALSE(fs::exists(marker));
  auto allowed =
      executor({"touch\\s"}).Execute(Context::Background(), R"({"command":"echo shutdown"})");
  EXPECT_TRUE(allowed.has_value());
}

TEST_F(ExecuteCommandTest, WorkingDirectory) {
  fs::create_directory(dir_ / "sub");
  EXPECT_EQ(run(R"({"command":"pwd"})"), dir_.string());
  EXPECT_EQ(run(R"({"command":"pwd","cwd":"sub"})"), (dir_ / "sub").string());
  EXPECT_EQ(run(R"({"command":"pwd","cwd":"/"})"), "/");
  EXPECT_EQ(fail(R"({"command":"pwd","cwd":"missing"})"),
            "command failed: chdir " + (dir_ / "missing").string() + ": no such file or directory");

  ExecuteCommandExecutor unconfigured({std::make_shared<workspace::SharedWorkspace>(""), {}});
  auto r = unconfigured.Execute(Context::Background(), R"({"command":"pwd","cwd":"sub"})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid cwd: workspace is not configured");
}

TEST(CommandTimeout, Clamps) {
  struct Case {
    std::int64_t requested;
    std::chrono::seconds want;
  } cases[] = {{0, 300s}, {-1, 300s}, {1, 1s}, {1800, 1800s}, {1801, 1800s}, {5000, 1800s}};
  for (const auto& c : cases) EXPECT_EQ(CommandTimeout(c.requested), c.want) << c.requested;
}

TEST_F(ExecuteCommandTest, TimeLimitEndsTheWholeGroup) {
  // The shell waits for its background child; its earlier output comes back.
  std::string text = run(R"({"command":"echo early; sleep 300 & echo $!; wait","timeout":1})");
  ASSERT_TRUE(text.starts_with("early\n")) << text;
  EXPECT_TRUE(
      text.ends_with("\n(exit error: signal: killed)\n(the command hit the time limit after 1 s)"))
      << text;
  EXPECT_TRUE(waitDead(std::stoi(text.substr(6)))) << text;

  EXPECT_EQ(fail(R"({"command":"sleep 300","timeout":1})"),
            "command failed: signal: killed; the command hit the time limit after 1 s");
}

// Processes that left the command's group (setsid) are ended at the time limit too, also one
// whose parent exited and left it an orphan.
TEST_F(ExecuteCommandTest, TimeLimitEndsDescendantsThatLeftTheGroup) {
  struct Case {
    std::string name;
    std::string command;
  } cases[] = {
      {"child", "setsid sleep 300 & echo $! > pid; wait"},
      {"orphan", "(setsid sleep 300 & echo $! > pid); sleep 300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "pid");
    EXPECT_EQ(fail(R"({"command":")" + c.command + R"(","timeout":1})"),
              "command failed: signal: killed; the command hit the time limit after 1 s");
    std::ifstream in(dir_ / "pid");
    int pid = 0;
    ASSERT_TRUE(in >> pid);
    const bool dead = waitDead(pid);
    EXPECT_TRUE(dead) << "process " << pid << " outlived the time limit";
    if (!dead) ::kill(pid, SIGKILL);
  }
}

// The shell exits at once but its background job holds the output pipe: the call returns
// after the grace instead of at the time limit, and the job runs on.
TEST_F(ExecuteCommandTest, BackgroundJobDoesNotHoldTheCallUntilTheTimeLimit) {
  const std::string text =
      run(R"({"command":"sleep 300 & echo $!; echo parent done","timeout":60})");
  const std::string want_tail =
      "\nparent done\n(processes the command started are still running; their later output is "
      "not shown)";
  ASSERT_TRUE(text.ends_with(want_tail)) << text;
  const int job = std::stoi(text);
  EXPECT_EQ(::kill(job, 0), 0) << "background job " << job << " was ended";
  ::kill(job, SIGKILL);
}

TEST_F(ExecuteCommandTest, CancellationEndsTheCommand) {
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    for (int i = 0; i < 1000 && !fs::exists(dir_ / "started"); ++i)
      std::this_thread::sleep_for(10ms);
    ctx.Cancel();
  });
  const std::string text =
      run(R"({"command":"echo before; sleep 300 & echo $!; touch started; wait"})", ctx);
  canceller.join();
  ASSERT_TRUE(text.starts_with("before\n")) << text;
  EXPECT_TRUE(text.ends_with("\n(exit error: signal: killed)")) << text;
  EXPECT_TRUE(waitDead(std::stoi(text.substr(7)))) << text;
}

// The cap counts bytes as the response carries them: "<" is escaped to six bytes.
TEST_F(ExecuteCommandTest, OutputIsCappedPerStreamAfterEncoding) {
  struct Case {
    char byte;
    std::size_t encoded;  // bytes per character once escaped
  } cases[] = {{'a', 1}, {'<', 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.byte);
    const std::string text = run(fmt::format(
        R"({{"command":"head -c 40000000 /dev/zero | tr '\\000' '{}'; echo; echo done >&2"}})",
        c.byte));
    const std::string want_tail = "\n(stdout truncated after 33554432 bytes)\ndone";
    ASSERT_TRUE(text.ends_with(want_tail)) << text.substr(text.size() - 100);
    EXPECT_EQ(text.size(), kMaxCommandOutput / c.encoded + want_tail.size());
    EXPECT_EQ(text.find_first_not_of(c.byte), kMaxCommandOutput / c.encoded);
  }
}

}  // namespace
}  // namespace orvel::tools
