// Runs the real `orvel connect` binary against the fake relay: start-up, the handshake, request
// routing, the single-instance rule, the health endpoint, shutdown on signals and the detached
// and headless starts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "test_paths.h"
#include "tests/fakes/daemon_under_test.h"
#include "tests/fakes/fake_relay.h"

extern char** environ;

namespace orvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kOrvel = std::string(ORVEL_BUILD_DIR) + "/apps/orvel/orvel";
constexpr std::string_view kAlreadyRunning =
    "orvel: another daemon is already running for this machine - exiting.\n";

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The raw answer to one HTTP request on host:port, or "" when nothing listens.
std::string httpGet(int port, const std::string& target, const char* host = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host, &addr.sin_addr);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool processGone(int pid) {
  if (::kill(pid, 0) != 0) return true;
  // A zombie whose parent does not reap it (our grandchildren) is gone as well.
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.substr(close + 2, 1) == "Z";
}

bool waitGone(int pid, std::chrono::seconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (processGone(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// One run of the orvel binary with its standard output and error captured.
class OrvelProcess {
 public:
  OrvelProcess(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> argv_s = {kOrvel};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    env_ = env;
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, kOrvel.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_reader_ = std::thread([this, fd = out[0]] { drain(fd, out_); });
    err_reader_ = std::thread([this, fd = err[0]] { drain(fd, err_); });
  }
  ~OrvelProcess() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    joinReaders();
  }

  int Pid() const { return pid_; }
  void Signal(int sig) { ::kill(pid_, sig); }

  // The exit status, or -1 when it did not end within the limit (it is then killed).
  int Wait(std::chrono::seconds limit = 60s) {
    if (exited_) return status_;
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        exited_ = true;
        status_ = -1;
        return status_;
      }
      std::this_thread::sleep_for(10ms);
    }
    exited_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }
  // Complete once Wait() returned and the output pipes closed.
  std::string Stdout() {
    joinReaders();
    return out_;
  }
  std::string Stderr() {
    joinReaders();
    return err_;
  }

 private:
  void drain(int fd, std::string& into) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) into.append(buf, static_cast<size_t>(n));
    ::close(fd);
  }
  void joinReaders() {
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::vector<std::string> env_;
  std::string out_, err_;
  std::thread out_reader_, err_reader_;
};

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The daemons inherit a usual login umask, which leaves group and others read access to
    // whatever is created with it.
    old_umask_ = ::umask(022);
    char tmpl[] = "/tmp/orvel-daemon-it-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ + "/home";
    workspace_ = root_ + "/work space";
    fs::create_directories(home_);
    fs::create_directories(workspace_);
    ASSERT_EQ(std::system(("git -C '" + workspace_ + "' init -q && git -C '" + workspace_ +
                           "' remote add origin https://example.com/team/repo.git")
                              .c_str()),
              0);
    auto relay = fakes::FakeRelay::Start();
    ASSERT_TRUE(relay.has_value()) << relay.error().message();
    relay_ = std::move(*relay);
    health_port_ = fakes::FreePort();
  }
  void TearDown() override {
    ::umask(old_umask_);
    if (HasFailure()) std::cerr << "daemon.log:\n" << LogText();
    relay_.reset();
    fs::remove_all(root_);
  }

  std::string StateDir() const { return home_ + "/.orvel"; }
  std::string LogText() const { return readFile(StateDir() + "/daemon.log"); }

  // The environment of a daemon in environment mode; extra entries replace same-named ones.
  std::vector<std::string> Env(std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> vars = {
        {"HOME", home_},
        {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
        {"ORVEL_RELAY_URL", relay_->BaseUrl()},
        {"ORVEL_REMOTE_ID", "remote-1"},
        {"ORVEL_SECRET", "secret-1"},
        {"ORVEL_WORKSPACE", workspace_},
        {"ORVEL_HEALTH_PORT", std::to_string(health_port_)},
    };
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(keep)) vars[keep] = v;
    }
    for (auto& [k, v] : extra) vars[k] = v;
    std::vector<std::string> env;
    for (auto& [k, v] : vars) {
      if (!v.empty()) env.push_back(k + "=" + v);
    }
    return env;
  }

  // Waits until daemon.log has a line with this message; returns that line.
  std::string WaitForLog(std::string_view msg, std::chrono::seconds limit = 30s) const {
    const std::string needle = "\"msg\":" + std::string("\"") + std::string(msg) + "\"";
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::istringstream lines(LogText());
      for (std::string line; std::getline(lines, line);) {
        if (line.find(needle) != std::string::npos) return line;
      }
      std::this_thread::sleep_for(20ms);
    }
    return "";
  }

  // The "msg" of every log line, in order.
  std::vector<std::string> LogMessages() const {
    std::vector<std::string> out;
    std::istringstream lines(LogText());
    for (std::string line; std::getline(lines, line);) {
      auto v = json::Parse(line);
      if (v && v->is_object() && v->as_object().contains("msg")) {
        out.emplace_back(v->at("msg").as_string());
      }
    }
    return out;
  }

  std::unique_ptr<OrvelProcess> StartDaemon(std::vector<std::string> args = {"connect"}) {
    auto p = std::make_unique<OrvelProcess>(args, Env());
    EXPECT_TRUE(relay_->WaitForConnections(1, 30s));
    return p;
  }

  // The encoded answer to a raw request frame.
  std::string Ask(const std::string& id, const std::string& frame) {
    EXPECT_TRUE(relay_->SendText(frame).has_value());
    auto resp = relay_->AwaitResponse(id, 30s);
    if (!resp) return resp.error().message();
    return *jsonrpc::EncodeResponse(*resp);
  }

  std::string root_, home_, workspace_;
  mode_t old_umask_ = 0;
  std::unique_ptr<fakes::FakeRelay> relay_;
  int health_port_ = 0;
};

TEST_F(DaemonTest, HandshakeHealthAndOrderlyStopOnInterrupt) {
  auto daemon = StartDaemon();
  auto handshake = relay_->AwaitNotification("system/handshake", 30s);
  ASSERT_TRUE(handshake.has_value()) << handshake.error().message();
  auto params = json::Parse(handshake->params);
  ASSERT_TRUE(params.has_value());
  const auto& p = params->as_object();
  EXPECT_EQ(p.size(), 5u);
  EXPECT_EQ(p.at("remoteId"), "remote-1");
  EXPECT_EQ(std::string(p.at("workspace").as_string()), workspace_);
  EXPECT_EQ(p.at("gitRemote"), "https://example.com/team/repo.git");
  EXPECT_EQ(p.at("version"), "0.1.0");
  // The capability list is the one discovered and logged at start-up.
  const std::string caps_line = WaitForLog("capabilities discovered");
  auto caps = json::Parse(caps_line);
  ASSERT_TRUE(caps.has_value());
  EXPECT_EQ(p.at("capabilities"), caps->at("capabilities"));
  const auto& list = p.at("capabilities").as_array();
  ASSERT_GE(list.size(), 4u);
  EXPECT_EQ(list[0], "files");
  EXPECT_EQ(list[3], "skills");

  ASSERT_EQ(relay_->Upgrades().size(), 1u);
  EXPECT_EQ(relay_->Upgrades()[0].authorization, "Bearer secret-1");
  // The state directory and the log it creates are private.
  EXPECT_EQ(fs::status(StateDir()).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(fs::status(StateDir() + "/daemon.log").permissions() & fs::perms::all, fs::perms(0600));

  // Log records of the start, with their attributes.
  EXPECT_THAT(WaitForLog("git remote detected"),
              HasSubstr(R"("remote":"https://example.com/team/repo.git")"));
  const std::string addr = "127.0.0.1:" + std::to_string(health_port_);
  EXPECT_THAT(WaitForLog("health server starting"), HasSubstr(R"("addr":")" + addr + "\""));
  auto starting = json::Parse(WaitForLog("orvel starting"));
  ASSERT_TRUE(starting.has_value());
  EXPECT_EQ(starting->at("remoteId"), "remote-1");
  EXPECT_EQ(std::string(starting->at("workspace").as_string()), workspace_);
  EXPECT_NE(starting->at("sshPort"), 0);

  // PID file while running.
  EXPECT_EQ(readFile(StateDir() + "/orvel.pid"), std::to_string(daemon->Pid()));

  const std::string health = httpGet(health_port_, "/health");
  EXPECT_THAT(health, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(health, HasSubstr("Content-Type: application/json\r\n"));
  EXPECT_EQ(health.substr(health.find("\r\n\r\n") + 4), "{\"status\":\"ok\"}\n");
  EXPECT_THAT(httpGet(health_port_, "/nope"), StartsWith("HTTP/1.1 404"));
  // Bound to 127.0.0.1 alone: another address of this machine finds nothing listening.
  EXPECT_EQ(httpGet(health_port_, "/health", "127.0.0.2"), "");

  daemon->Signal(SIGINT);
  EXPECT_EQ(daemon->Wait(), 0);
  EXPECT_THAT(WaitForLog("shutdown signal received"), HasSubstr(R"("signal":"interrupt")"));
  std::vector<std::string> tail;
  for (const auto& m : LogMessages()) {
    if (m == "shutdown signal received" || m == "health server shutting down" ||
        m == "orvel stopped") {
      tail.push_back(m);
    }
  }
  EXPECT_THAT(tail, ElementsAre("shutdown signal received", "health server shutting down",
                                "orvel stopped"));
  EXPECT_EQ(LogMessages().back(), "orvel stopped");
  EXPECT_FALSE(fs::exists(StateDir() + "/orvel.pid"));
  EXPECT_EQ(httpGet(health_port_, "/health"), "");
  // Not headless: the same records went to standard output.
  EXPECT_THAT(daemon->Stdout(), HasSubstr(R"("msg":"orvel stopped")"));
}

TEST_F(DaemonTest, RoutesRequestsAndAnswersErrors) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(relay_->AwaitNotification("system/handshake", 30s).has_value());

  struct Case {
    std::string id, frame, want;
  };
  auto err = [](const std::string& id, int code, const std::string& msg) {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":)" + std::to_string(code) +
           R"(,"message":")" + msg + R"("}})";
  };
  auto req = [](const std::string& id, const std::string& method, const std::string& params = "") {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + "\"" +
           (params.empty() ? "" : ",\"params\":" + params) + "}";
  };
  const Case cases[] = {
      {"1001", req("1001", "ping"), err("1001", -32601, "invalid method")},
      // A response object has no method: it is answered like a request without "/".
      {"1016", R"({"jsonrpc":"2.0","id":1016,"result":{}})", err("1016", -32601, "invalid method")},
      {"1002", req("1002", "/x"), err("1002", -32601, "unknown namespace")},
      {"1003", req("1003", "Tools/list"), err("1003", -32601, "unknown namespace")},
      {R"("s-4")", req(R"("s-4")", "system/nope"),
       err(R"("s-4")", -32601, "unknown system method")},
      {"1005", req("1005", "system/detect-git-remote"), err("1005", -32602, "invalid params")},
      {"1006", req("1006", "system/detect-git-remote", R"({"path":")" + workspace_ + R"("})"),
       R"({"jsonrpc":"2.0","id":1006,"result":{"gitRemote":"https://example.com/team/repo.git"}})"},
      {"1007", req("1007", "system/detect-git-remote", R"({"path":")" + root_ + R"("})"),
       R"({"jsonrpc":"2.0","id":1007,"result":{"gitRemote":""}})"},
      {"1008", req("1008", "system/heartbeat"),
       R"({"jsonrpc":"2.0","id":1008,"result":{"status":"ok"}})"},
      {"1009", req("1009", "terminal/open"),
       err("1009", -32000, "terminal transport not yet implemented")},
      {"1010", req("1010", "ssh/open", "{}"), err("1010", -32602, "sessionId is required")},
      {"1011", req("1011", "tunnel/list"),
       R"({"jsonrpc":"2.0","id":1011,"result":{"tunnels":[]}})"},
      {"1017", req("1017", "tunnel/nope"),
       err("1017", -32601, "unknown tunnel method: tunnel/nope")},
      {"1012", req("1012", "tools/x"), err("1012", -32601, "unknown tools method: tools/x")},
      {"1013", req("1013", "tools/call", R"({"name":"nope","arguments":{}})"),
       err("1013", -32000, "unknown tool: nope")},
      {"1014", req("1014", "tools/call", "[1]"),
       err("1014", -32602,
           "invalid params: json: cannot unmarshal array into value of type ToolsCallParams")},
      {"1015", req("1015", "tools/call"),
       err("1015", -32602, "invalid params: unexpected end of JSON input")},
  };
  for (const auto& c : cases) EXPECT_EQ(Ask(c.id, c.frame), c.want) << c.frame;

  // tools/list names every registered tool with its capability.
  auto list = relay_->Call("tools/list", "", 30s);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_THAT(list->result, HasSubstr(R"({"name":"set_workspace","requiredCapability":"files"})"));

  // A handshake from the relay is answered with nothing; the link goes on.
  ASSERT_TRUE(relay_->SendText(req("90", "system/handshake", "{}")).has_value());
  EXPECT_EQ(Ask("91", req("91", "system/heartbeat")),
            R"({"jsonrpc":"2.0","id":91,"result":{"status":"ok"}})");
  // A frame that is not JSON is answered with a null id, and so is a request without one.
  EXPECT_EQ(Ask("null", "this is not json"), err("null", -32700, "Parse error"));
  const size_t before = relay_->Responses().size();

  ASSERT_TRUE(relay_->SendText(R"({"jsonrpc":"2.0","method":"system/heartbeat"})").has_value());

  EXPECT_EQ(Ask("92", req("92", "system/heartbeat")),
            R"({"jsonrpc":"2.0","id":92,"result":{"status":"ok"}})");

  std::vector<std::string> ids;
  for (const auto& [conn, r] : relay_->Responses()) ids.push_back(r.id);
  ids.erase(ids.begin(), ids.begin() + static_cast<long>(before));
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre("null", "92"));
  for (const auto& [conn, r] : relay_->Responses()) EXPECT_NE(r.id, "90");

  // Switching the workspace announces the new one with its git remote.
  const std::string other = root_ + "/other";
  fs::create_directories(other);
  auto switched = relay_->Call(
      "tools/call", R"({"name":"set_workspace","arguments":{"path":")" + other + "\"}}", 30s);
  ASSERT_TRUE(switched.has_value()) << switched.error().message();
  ASSERT_FALSE(switched->error.has_value()) << switched->error->message;
  auto updated = relay_->AwaitNotification("system/workspace-updated", 30s);
  ASSERT_TRUE(updated.has_value()) << updated.error().message();
  EXPECT_EQ(updated->params, R"({"gitRemote":"","workspace":")" + other + "\"}");

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0);
  EXPECT_THAT(WaitForLog("shutdown signal received"), HasSubstr(R"("signal":"terminated")"));
}

TEST_F(DaemonTest, SecondDaemonLeavesTheFirstAlone) {
  auto first = StartDaemon();
  ASSERT_FALSE(WaitForLog("orvel starting").empty());
  const std::string pid_file = StateDir() + "/orvel.pid";
  const auto pid_time = fs::last_write_time(pid_file);

  OrvelProcess second({"connect"}, Env());
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_EQ(second.Stderr(), kAlreadyRunning);
  EXPECT_EQ(second.Stdout(), "");
  EXPECT_EQ(readFile(pid_file), std::to_string(first->Pid()));
  EXPECT_EQ(fs::last_write_time(pid_file), pid_time);

  // The detached start says the same and starts nothing.
  OrvelProcess detached({"connect", "--daemon"}, Env());
  EXPECT_EQ(detached.Wait(), 0);
  EXPECT_EQ(detached.Stderr(), kAlreadyRunning);
  EXPECT_EQ(readFile(pid_file), std::to_string(first->Pid()));
  EXPECT_EQ(relay_->Connections(), 1);

  first->Signal(SIGHUP);
  EXPECT_EQ(first->Wait(), 0);
  EXPECT_THAT(WaitForLog("shutdown signal received"), HasSubstr(R"("signal":"hangup")"));
}

TEST_F(DaemonTest, TakenHealthPortOnlyCostsTheEndpoint) {
  const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(health_port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);

  auto daemon = StartDaemon();
  const std::string warn =
      WaitForLog("health server unavailable (port in use), continuing without it");
  EXPECT_THAT(warn, HasSubstr(R"("level":"WARN")"));
  EXPECT_THAT(warn, HasSubstr("address already in use"));
  auto beat = relay_->Call("system/heartbeat", "", 30s);
  ASSERT_TRUE(beat.has_value()) << beat.error().message();
  EXPECT_EQ(beat->result, R"({"status":"ok"})");

  daemon->Signal(SIGINT);
  EXPECT_EQ(daemon->Wait(), 0);
  EXPECT_FALSE(WaitForLog("orvel stopped").empty());
  ::close(blocker);
}

TEST_F(DaemonTest, ConfigurationProblemsAreFatal) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;    // the text the command fails with
    std::string log_msg;  // the ERROR record
  };
  const std::string remote_json = StateDir() + "/remote.json";
  const Case cases[] = {
      {{{"ORVEL_RELAY_URL", ""}}, "relay URL is required", "relay URL is required"},
      {{{"ORVEL_REMOTE_ID", ""}}, "remote ID is required", "remote ID is required"},
      {{{"ORVEL_MAX_FILE_SIZE", "10MB"}}, "parse max file size: ", "failed to load config"},
      // The health port is never guessed: not a number, out of range, trailing text.
      {{{"ORVEL_HEALTH_PORT", "eighty"}},
       R"(invalid ORVEL_HEALTH_PORT "eighty": want a whole number from 0 to 65535)",
       "failed to load config"},
      {{{"ORVEL_HEALTH_PORT", "70000"}},
       R"(invalid ORVEL_HEALTH_PORT "70000": want a whole number from 0 to 65535)",
       "failed to load config"},
      {{{"ORVEL_HEALTH_PORT", "8082 "}},
       R"(invalid ORVEL_HEALTH_PORT "8082 ": want a whole number from 0 to 65535)",
       "failed to load config"},
      // Without the identifying variables the file is the source, and this machine has none.
      {{{"ORVEL_RELAY_URL", ""}, {"ORVEL_REMOTE_ID", ""}},
       "read config " + remote_json + ": ",
       "failed to load config"},
  };
  for (const auto& c : cases) {
    fs::remove(StateDir() + "/daemon.log");
    OrvelProcess p({"connect"}, Env(c.env));
    EXPECT_EQ(p.Wait(), 1) << c.error;
    const std::string err = p.Stderr();
    // The entry repeats the error on the last line.
    const std::string last = err.substr(err.rfind('\n', err.size() - 2) + 1);
    EXPECT_THAT(last, StartsWith(c.error)) << err;
    const std::string line = WaitForLog(c.log_msg);
    EXPECT_THAT(line, HasSubstr(R"("level":"ERROR")")) << c.error;
    EXPECT_FALSE(fs::exists(StateDir() + "/orvel.pid"));
  }
  EXPECT_EQ(relay_->Connections(), 0);
}

TEST_F(DaemonTest, HeadlessWritesNothingToStdoutAndLeavesTheSession) {
  auto daemon = StartDaemon({"connect", "--headless"});
  ASSERT_FALSE(WaitForLog("orvel starting").empty());
  // Field 6 of /proc/PID/stat is the session id.
  const std::string stat = readFile("/proc/" + std::to_string(daemon->Pid()) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state, ppid, pgrp, session;
  fields >> state >> ppid >> pgrp >> session;
  EXPECT_EQ(session, std::to_string(daemon->Pid()));

  // A terminal's hang-up is not a stop request for a headless daemon.
  daemon->Signal(SIGHUP);
  auto beat = relay_->Call("system/heartbeat", "", 10s);
  ASSERT_TRUE(beat) << beat.error().message();
  EXPECT_EQ(beat->result, R"({"status":"ok"})");

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0);
  EXPECT_EQ(daemon->Stdout(), "");
  EXPECT_FALSE(WaitForLog("orvel stopped").empty());
}

TEST_F(DaemonTest, DetachedStartWinsOverHeadless) {
  OrvelProcess starter({"connect", "--headless", "--daemon"}, Env());
  EXPECT_EQ(starter.Wait(), 0);
  const std::string out = starter.Stdout();
  ASSERT_THAT(out, StartsWith("  Daemon started (PID: "));
  const int pid = std::atoi(out.c_str() + std::string("  Daemon started (PID: ").size());
  ASSERT_GT(pid, 0);
  // Not our child: make sure it never outlives the test.
  struct Reaper {
    int pid;
    ~Reaper() {
      if (!processGone(pid)) ::kill(pid, SIGKILL);
    }
  } reaper{pid};
  EXPECT_EQ(out, "  Daemon started (PID: " + std::to_string(pid) + ")\n");
  EXPECT_EQ(readFile(StateDir() + "/orvel.pid"), std::to_string(pid));
  EXPECT_EQ(fs::status(StateDir()).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(fs::status(StateDir() + "/daemon.log").permissions() & fs::perms::all, fs::perms(0600));

  EXPECT_TRUE(relay_->WaitForConnections(1, 30s));
  EXPECT_FALSE(WaitForLog("orvel starting").empty());
  EXPECT_FALSE(processGone(pid));

  ::kill(pid, SIGTERM);
  EXPECT_TRUE(waitGone(pid));
  EXPECT_FALSE(WaitForLog("orvel stopped").empty());
  EXPECT_FALSE(fs::exists(StateDir() + "/orvel.pid"));
}

}  // namespace
}  // namespace orvel
