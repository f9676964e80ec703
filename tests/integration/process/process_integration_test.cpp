// Runs the real `orvel connect` against the fake relay and drives the command tools through
// "tools/call": execute_command, and background processes that outlive the daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "core/json.h"
#include "platform/process.h"
#include "tests/fakes/daemon_under_test.h"
#include "tests/fakes/fake_relay.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Ended: gone from /proc, or a zombie waiting for its reaper.
bool waitDead(int pid) {
  for (int i = 0; i < 1000; ++i) {
    const std::string stat = readFile(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto paren = stat.rfind(')');
    if (stat.empty() || (paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0)) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool alive(int pid) {
  const std::string stat = readFile(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && stat.compare(paren + 2, 1, "Z") != 0;
}

class ProcessIntegrationTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvel-process-it-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    workspace_ = root_ / "work";
    fs::create_directories(root_ / "home");
    fs::create_directories(workspace_);
    auto relay = fakes::FakeRelay::Start();
    ASSERT_TRUE(relay.has_value()) << relay.error().message();
    relay_ = std::move(*relay);

    auto daemon = fakes::DaemonUnderTest::Start(
        *relay_, {.home = (root_ / "home").string(), .workspace = workspace_.string()});
    ASSERT_TRUE(daemon.has_value()) << daemon.error().message();
    daemon_ = std::move(*daemon);
  }

  void TearDown() override {
    if (daemon_ && HasFailure()) std::cerr << "daemon output:\n" << daemon_->Output();
    daemon_.reset();
    relay_.reset();
    fs::remove_all(root_);
  }

  // Stops the daemon the way the service manager does and waits for it.
  platform::ExitStatus StopDaemon() { return daemon_->Stop(60s); }

  // The text of a tool call, or "error <code>: <message>". Empty arguments are left out.
  std::string CallTool(std::string_view name, std::string_view arguments,
                       std::chrono::seconds limit = 30s) {
    return daemon_->CallTool(name, arguments, limit);
  }

  fs::path root_, workspace_;
  std::unique_ptr<fakes::FakeRelay> relay_;
  std::unique_ptr<fakes::DaemonUnderTest> daemon_;
};

TEST_F(ProcessIntegrationTest, ToolsAreListedWithTheShellCapability) {
  auto resp = relay_->Call("tools/list", "", 30s);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  ASSERT_FALSE(resp->error);
  const std::string& listed = resp->result;
  for (const char* name :
       {"execute_command", "process_start", "process_list", "process_logs", "process_stop"}) {
    EXPECT_NE(
        listed.find(std::string(R"({"name":")") + name + R"(","requiredCapability":"shell"})"),
        std::string::npos)
        << name << " in " << listed;
  }
}

TEST_F(ProcessIntegrationTest, ExecuteCommandThroughTheRelay) {
  fs::create_directory(workspace_ / "sub");
  EXPECT_EQ(CallTool("execute_command", R"({"command":"pwd","cwd":"sub"})"),
            (workspace_ / "sub").string());
  EXPECT_EQ(CallTool("execute_command", R"({"command":"echo out; echo err >&2; exit 3"})"),
            "out\nerr\n(exit error: exit status 3)");
  EXPECT_EQ(CallTool("execute_command", R"({"command":"exit 1"})"),
            "error -32000: command failed: exit status 1");
  EXPECT_EQ(CallTool("execute_command", R"({"command":"shutdown -h now"})"),
            "error -32000: command is blocklisted");
  EXPECT_EQ(CallTool("execute_command", ""),
            "error -32000: parse args: unexpected end of JSON input");
}

TEST_F(ProcessIntegrationTest, ACommandInFlightEndsWithTheDaemon) {
  const fs::path pid_file = workspace_ / "pid";
  auto id = relay_->SendRequest(
      "tools/call",
      R"({"name":"execute_command","arguments":{"command":"sleep 300 & echo $! > pid; wait"}})");
  ASSERT_TRUE(id.has_value());
  for (int i = 0; i < 3000 && readFile(pid_file).empty(); ++i) std::this_thread::sleep_for(10ms);
  const std::string pid_text = readFile(pid_file);
  ASSERT_FALSE(pid_text.empty());
  StopDaemon();
  EXPECT_TRUE(waitDead(std::stoi(pid_text))) << "the command's child outlived the daemon";
}

TEST_F(ProcessIntegrationTest, BackgroundProcessesOutliveTheDaemon) {
  const std::string started =
      CallTool("process_start", R"({"label":"srv","command":"echo up; exec sleep 300"})");
  ASSERT_TRUE(started.starts_with("Started process p1 (PID ")) << started;
  const int pid = std::stoi(started.substr(started.find("PID ") + 4));

  for (int i = 0; i < 1000 && CallTool("process_logs", R"({"id":"p1"})") != "up\n"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(CallTool("process_logs", R"({"id":"p1"})"), "up\n");
  const std::string listed = CallTool("process_list", "{}");
  EXPECT_NE(listed.find(R"("id":"p1","label":"srv")"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("running":true)"), std::string::npos) << listed;

  StopDaemon();
  EXPECT_TRUE(alive(pid)) << "the background process ended with the daemon";
  ::kill(-pid, SIGKILL);  // ours to clean up; init reaps it
  EXPECT_TRUE(waitDead(pid));
}

TEST_F(ProcessIntegrationTest, StopThroughTheRelay) {
  CallTool("process_start",
           R"({"command":"trap 'exit 5' TERM; echo ready; while :; do sleep 0.05; done"})");
  for (int i = 0; i < 1000 && CallTool("process_logs", R"({"id":"p1"})") != "ready\n"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(CallTool("process_stop", R"({"id":"p1"})"), "Process p1 stopped (exit code: 5)");
  EXPECT_EQ(CallTool("process_stop", R"({"id":"p7"})"), R"(error -32000: process "p7" not found)");
}

}  // namespace
}  // namespace orvel
