#include "tools/process/process_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "core/json.h"
#include "core/logger.h"
#include "tools/process/process_tools.h"

namespace orvel::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// "R" running/sleeping, "Z" zombie, "" gone.
std::string procState(int pid) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = stat.rfind(')');
  return paren == std::string::npos ? "" : stat.substr(paren + 2, 1);
}

bool waitDead(int pid) {
  for (int i = 0; i < 500; ++i) {
    const std::string state = procState(pid);
    if (state.empty() || state == "Z") return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class ProcessToolsTest : public testing::Test {
 protected:
  ProcessToolsTest() {
    std::string tmpl = (fs::temp_directory_path() / "orvel-proc-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    ProcessManager::Options options;
    options.now = [this] { return base_ + std::chrono::seconds(clock_offset_.load()); };
    options.stop_grace = 300ms;
    manager_ = std::make_shared<ProcessManager>(options);
    config_ = {std::make_shared<workspace::SharedWorkspace>(dir_.string()), {}};
  }
  ~ProcessToolsTest() override {
    // Nothing may outlive the test: stop whatever is still running.
    for (const auto& info : manager_->List()) {
      if (info.running) {
        EXPECT_TRUE(manager_->Stop(info.id).has_value());
      }
    }
    manager_.reset();
    fs::remove_all(dir_);
  }

  Result<std::string> call(ToolExecutor& tool, std::string_view args) {
    auto r = tool.Execute(Context::Background(), args);
    if (!r) return Fail(r.error());
    auto v = json::Parse(*r);
    return std::string(v->at("content").at(0).at("text").as_string());
  }
  std::string start(std::string_view args) {
    ProcessStartExecutor tool(manager_, config_);
    auto r = call(tool, args);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or("");
  }
  std::string logs(std::string_view args) {
    ProcessLogsExecutor tool(manager_);
    auto r = call(tool, args);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or("");
  }
  std::string stop(std::string_view args) {
    ProcessStopExecutor tool(manager_);
    auto r = call(tool, args);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or("");
  }
  std::string list() {
    ProcessListExecutor tool(manager_);
    return call(tool, "").value_or("list failed");
  }
  ProcessInfo waitEnded(const std::string& id) {
    for (int i = 0; i < 1000; ++i) {
      auto info = manager_->Get(id);
      if (!info || !info->running) return info.value_or(ProcessInfo{});
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << id << " did not end";
    return {};
  }
  // Waits until the process has written `text`.
  void waitOutput(const std::string& id, std::string_view text) {
    for (int i = 0; i < 1000; ++i) {
      if (manager_->Logs(id, 0).value_or("").find(text) != std::string::npos) return;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << id << " never wrote " << text;
  }

  fs::path dir_;
  const SystemTime base_ = std::chrono::system_clock::now();
  std::atomic<int> clock_offset_{0};  // seconds
  std::shared_ptr<ProcessManager> manager_;
  ShellConfig config_;
};

TEST_F(ProcessToolsTest, StartListLogsOfAProcessThatExits) {
  const std::string text =
      start(R"({"label":"build","command":"echo out; echo err >&2; echo out2; exit 2"})");
  const ProcessInfo info = waitEnded("p1");
  EXPECT_EQ(text, "Started process p1 (PID " + std::to_string(info.pid) +
                      "): echo out; echo err >&2; echo out2; exit 2");
  EXPECT_EQ(info.exit_code, 2);
  EXPECT_EQ(info.cwd, dir_.string());
  // Both streams through one pipe, in write order.
  EXPECT_EQ(logs(R"({"id":"p1"})"), "out\nerr\nout2\n");
  EXPECT_EQ(logs(R"({"id":"p1","tail":2})"), "err\nout2");
  EXPECT_EQ(logs(R"({"id":"p1","tail":5})"), "out\nerr\nout2");

  EXPECT_EQ(list(), R"([{"id":"p1","label":"build","command":"echo out; echo err \u003e\u00262; )"
                    R"(echo out2; exit 2","cwd":")" +
                        dir_.string() + R"(","pid":)" + std::to_string(info.pid) +
                        R"(,"running":false,"exitCode":2,"startedAt":")" + FormatRfc3339(base_) +
                        R"("}])");
  // Stopping an ended process reports its recorded code.
  EXPECT_EQ(stop(R"({"id":"p1"})"), "Process p1 stopped (exit code: 2)");

  fs::create_directory(dir_ / "sub");
  EXPECT_TRUE(start(R"({"command":"pwd","cwd":"sub"})").starts_with("Started process p2 "));
  waitEnded("p2");
  EXPECT_EQ(logs(R"({"id":"p2"})"), (dir_ / "sub").string() + "\n");
}

TEST_F(ProcessToolsTest, Errors) {
  ProcessStartExecutor start_tool(manager_, config_);
  ProcessLogsExecutor logs_tool(manager_);
  ProcessStopExecutor stop_tool(manager_);
  struct Case {
    ToolExecutor* tool;
    std::string args;
    std::string want;
  } cases[] = {
      {&start_tool, "", "parse args: unexpected end of JSON input"},
      {&start_tool, "null", "command is required"},
      {&start_tool, R"({"command":"shutdown -r now"})", "command is blocklisted"},
      {&start_tool, R"({"command":"true","cwd":"missing"})",
       "start process: chdir " + (dir_ / "missing").string() + ": no such file or directory"},
      {&logs_tool, "", "parse args: unexpected end of JSON input"},
      {&logs_tool, "{}", "process id is required"},
      {&logs_tool, R"({"id":"p1","tail":"x"})",
       "parse args: json: cannot unmarshal string into field tail of type int64"},
      {&logs_tool, R"({"id":"p9"})", R"(process "p9" not found)"},
      {&stop_tool, "[]",
       "parse args: json: cannot unmarshal array into value of type ProcessStopArgs"},
      {&stop_tool, "null", "process id is required"},
      {&stop_tool, R"({"id":"a\"b"})", R"(process "a\"b" not found)"},
  };
  for (const auto& c : cases) {
    auto r = call(*c.tool, c.args);
    ASSERT_FALSE(r.has_value()) << c.tool->Name() << " " << c.args;
    EXPECT_EQ(r.error().message(), c.want) << c.tool->Name() << " " << c.args;
  }
  // process_list never looks at its arguments.
  ProcessListExecutor list_tool(manager_);
  EXPECT_EQ(call(list_tool, "not json").value_or(""), "[]");

  ProcessStartExecutor unconfigured(manager_,
                                    {std::make_shared<workspace::SharedWorkspace>(""), {}});
  auto r = call(unconfigured, R"({"command":"true","cwd":"x"})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid cwd: workspace is not configured");
}

TEST_F(ProcessToolsTest, KeepsTheNewestMegabyteAndStripsBinaryBytes) {
  start(R"({"command":"seq 1 500000"})");  // about 3.4 MB
  waitEnded("p1");
  const std::string all = manager_->Logs("p1", 0).value();
  EXPECT_EQ(all.size(), 1048576u);
  EXPECT_TRUE(all.ends_with("\n499999\n500000\n"));
  EXPECT_EQ(logs(R"({"id":"p1","tail":2})"), "499999\n500000");

  start(R"({"command":"printf 'a\\000b\\377c'"})");
  waitEnded("p2");
  EXPECT_EQ(logs(R"({"id":"p2"})"), "a\uFFFDb\uFFFDc");
}

TEST_F(ProcessToolsTest, StopPolitely) {
  start(R"({"command":"trap 'echo bye; exit 7' TERM; echo ready; while :; do sleep 0.05; done"})");
  waitOutput("p1", "ready");
  EXPECT_TRUE(manager_->Get("p1")->running);
  EXPECT_EQ(stop(R"({"id":"p1"})"), "Process p1 stopped (exit code: 7)");
  const std::string out = logs(R"({"id":"p1"})");  // the shell may report the ended sleep
  EXPECT_TRUE(out.starts_with("ready\n") && out.ends_with("\nbye\n")) << out;
}

TEST_F(ProcessToolsTest, StopForcesAGroupThatIgnoresTerm) {
  // The whole group ignores SIGTERM, the background child included.
  start(R"({"command":"trap '' TERM; sleep 300 & echo $!; echo ready; wait"})");
  waitOutput("p1", "ready");
  const int grandchild = std::stoi(manager_->Logs("p1", 0).value());
  EXPECT_EQ(stop(R"({"id":"p1"})"), "Process p1 stopped (exit code: -1)");
  EXPECT_FALSE(manager_->Get("p1")->running);
  EXPECT_TRUE(waitDead(grandchild));
}

TEST_F(ProcessToolsTest, StopReturnsWhenAProcessOutsideTheGroupHoldsTheOutput) {
  // setsid moves the sleeper to its own session, out of reach of the group signals, while it
  // keeps the output pipe open.
  start(R"({"command":"setsid sleep 300 & echo $!"})");
  waitOutput("p1", "\n");
  const int escaped = std::stoi(manager_->Logs("p1", 0).value());
  EXPECT_TRUE(manager_->Get("p1")->running);  // its output is not complete
  EXPECT_EQ(stop(R"({"id":"p1"})"), "Process p1 stopped (exit code: 0)");
  EXPECT_FALSE(manager_->Get("p1")->running);
  ::kill(escaped, SIGKILL);  // not ours to reap: its parent was the shell
  EXPECT_TRUE(waitDead(escaped));
}

TEST_F(ProcessToolsTest, CleanupForgetsEndedProcessesThirtyMinutesAfterStart) {
  start(R"({"command":"exit 0"})");
  start(R"({"command":"sleep 300"})");
  waitEnded("p1");
  clock_offset_ = 29 * 60;
  EXPECT_EQ(manager_->Cleanup(), 0);
  clock_offset_ = 31 * 60;
  const std::string listed = list();  // cleans up first
  EXPECT_EQ(listed.find(R"("id":"p1")"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("id":"p2","label":"","command":"sleep 300")"), std::string::npos);
  EXPECT_FALSE(manager_->Get("p1").has_value());
  EXPECT_EQ(manager_->Logs("p1", 0).error().message(), R"(process "p1" not found)");

  clock_offset_ = 2 * 60 * 60;  // still running after two hours: kept
  EXPECT_EQ(manager_->Cleanup(), 0);
  EXPECT_TRUE(manager_->Get("p2")->running);
  // Ids are never reused.
  EXPECT_TRUE(start(R"({"command":"true"})").starts_with("Started process p3 "));
  // The stopped process started two hours "ago" goes at the next list.
  stop(R"({"id":"p2"})");
  waitEnded("p3");
  EXPECT_EQ(manager_->Cleanup(), 1);
}

// Where the process's descriptor fd points, "" when it cannot be read.
std::string fdTarget(int pid, int fd) {
  std::error_code ec;
  return fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "fd" / std::to_string(fd), ec)
      .string();
}

TEST_F(ProcessToolsTest, LogsEachProcessLeftRunning) {
  class Lines : public LogSink {
   public:
    void Write(std::string_view line) override { text += line; }
    std::string text;
  };
  auto lines = std::make_shared<Lines>();
  auto log = Logger::ToSinks({lines});
  auto ended = manager_->Start("", "true", dir_.string());
  auto server = manager_->Start("web", "sleep 300", dir_.string());
  ASSERT_TRUE(ended && server);
  for (int i = 0; i < 500 && manager_->Get(*ended)->running; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(manager_->Get(*ended)->running);

  manager_->LogLeftRunning(*log);
  auto record = json::Parse(lines->text);
  ASSERT_TRUE(record) << lines->text;
  EXPECT_EQ(lines->text.find('\n'), lines->text.size() - 1) << "one line only: " << lines->text;
  EXPECT_EQ(record->at("level").as_string(), "INFO");
  EXPECT_EQ(record->at("msg").as_string(), "process left running");
  EXPECT_EQ(record->at("id").as_string(), "p2");
  EXPECT_EQ(record->at("pid").as_int64(), manager_->Get(*server)->pid);
  EXPECT_EQ(record->at("command").as_string(), "sleep 300");
}

TEST(ProcessManager, ProcessesOutliveTheManager) {
  struct Case {
    std::string name;
    std::string command;
    // True once the waiter is where the case wants it when the manager goes.
    std::function<bool(ProcessManager&, const std::string& id, int pid)> ready;
  } cases[] = {
      // The waiter is copying output from a pipe the process still holds.
      {"holds its output", "echo started; sleep 300",
       [](ProcessManager& m, const std::string& id, int) {
         return !m.Logs(id, 0).value_or("").empty();
       }},
      // The process has closed its output but runs on: the waiter is past the output and
      // waiting for the process to end.
      {"closed its output", "exec >/dev/null 2>&1; sleep 600",
       [](ProcessManager&, const std::string&, int pid) {
         return fdTarget(pid, 1) == "/dev/null" && fdTarget(pid, 2) == "/dev/null";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto manager = std::make_unique<ProcessManager>();
    auto id = manager->Start("", c.command, "");
    ASSERT_TRUE(id.has_value()) << id.error().message();
    const int pid = manager->Get(*id)->pid;
    bool ready = false;
    for (int i = 0; i < 1000 && !(ready = c.ready(*manager, *id, pid)); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(ready);

    // The destructor must return while the process runs on.
    std::promise<void> destroyed;
    std::thread destroyer([&] {
      manager.reset();
      destroyed.set_value();
    });
    const bool returned = destroyed.get_future().wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the destructor waited for the process";
    if (returned) {
      const std::string state = procState(pid);
      EXPECT_TRUE(!state.empty() && state != "Z") << state;
    }
    // Ours to end now; a destructor still waiting reaps it itself and returns.
    ::kill(-pid, SIGKILL);
    destroyer.join();
    if (returned) {
      int status = 0;
      EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    }
  }
}

}  // namespace
}  // namespace orvel::tools

namespace orvel::tools {
namespace {

// Without a thread for its waiter nobody would read the process's output or reap it: Start
// fails and takes the process back down instead of leaving it running unobserved.
TEST(ProcessManager, StartFailsAndEndsTheProcessWhenNoWaiterCanRun) {
  std::string tmpl = (fs::temp_directory_path() / "orvel-proc-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  Executor no_threads({.max_dedicated = 0});
  ProcessManager::Options options;
  options.executor = &no_threads;
  ProcessManager manager(options);
  // The marker appears only if the shell outlives Start by the time it needs to create it.
  auto id = manager.Start("", "sleep 0.5; touch marker", dir.string());
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().message(), "start process: too many threads (0)");
  EXPECT_TRUE(manager.List().empty());
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(fs::exists(dir / "marker"));
  fs::remove_all(dir);
}

std::size_t openDescriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

// Hundreds of short processes must not use up the daemon's descriptors or memory: a process
// lets go of its descriptors when it ends, and only the newest ended records are kept, while a
// running process is never forgotten.
TEST(ProcessManager, EndedProcessesHoldNoDescriptorsAndOnlyTheNewestEndedAreKept) {
  ProcessManager::Options options;
  options.max_ended = 5;
  ProcessManager manager(options);
  auto server = manager.Start("", "sleep 300", "");
  ASSERT_TRUE(server.has_value());
  const std::size_t before = openDescriptors();
  for (int i = 1; i <= 40; ++i) {
    auto id = manager.Start("", "echo " + std::to_string(i), "");
    ASSERT_TRUE(id.has_value()) << id.error().message();
    for (int n = 0; n < 1000 && manager.Get(*id)->running; ++n) std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(manager.Get(*id)->running);
  }
  EXPECT_LE(openDescriptors(), before + 2) << "ended processes keep their descriptors";

  std::vector<std::string> ids;
  for (const auto& info : manager.List()) ids.push_back(info.id);
  std::ranges::sort(ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"p1", "p37", "p38", "p39", "p40", "p41"}));
  EXPECT_EQ(manager.Logs("p41", 0).value_or(""), "40\n");
  EXPECT_FALSE(manager.Logs("p36", 0).has_value());
  EXPECT_TRUE(manager.Stop(*server).has_value());
}

}  // namespace
}  // namespace orvel::tools
