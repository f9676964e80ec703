// The whole terminal path: the OpenSSH client -> ssh_test_proxy -> FakeRelay (the test's side
// of the relay) -> the real `orvel connect` -> its bridge -> its embedded SSH server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/base64.h"
#include "core/json.h"
#include "platform/process.h"
#include "tests/fakes/fake_relay.h"
#include "tests/integration/ssh/proxy_bridge.h"

namespace orvel::ssh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kOrvel = std::string(ORVEL_BUILD_DIR) + "/apps/orvel/orvel";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Plays the relay's terminal side on top of FakeRelay: each connection on a unix socket (from
// ssh_test_proxy) becomes a session whose bytes are sent as "ssh/data" requests, and the
// daemon's "ssh/output" notifications are written back to the connection of their session.
class RelayTerminals {
 public:
  RelayTerminals(fakes::FakeRelay& relay, std::string path) : relay_(relay), path_(path) {
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listen_fd_, 8), 0);
    accept_ = std::thread([this] { acceptLoop(); });
    output_ = std::thread([this] { outputLoop(); });
  }
  ~RelayTerminals() {
    stop_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    accept_.join();
    output_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, fd] : clients_) shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    close(listen_fd_);
  }
  std::string ProxyCommand() const { return std::string(ORVEL_SSH_TEST_PROXY) + " " + path_; }

 private:
  void acceptLoop() {
    while (!stop_) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      std::string id = "relay-" + std::to_string(++next_);
      clients_[id] = fd;
      threads_.emplace_back([this, fd, id] { serve(fd, id); });
    }
  }
  void serve(int fd, std::string id) {
    auto params = [&](std::string data) {
      boost::json::object o;
      o["sessionId"] = id;
      if (!data.empty()) o["data"] = Base64Encode(data);
      return json::Write(o);
    };
    auto opened = relay_.Call("ssh/open", params(""), 30s);
    EXPECT_TRUE(opened && !opened->error);
    std::vector<char> buf(32768);
    while (true) {
      ssize_t n = read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      // Sent in order on the newest connection; a request sent while the link is down is lost,
      // as it would be in the relay.
      (void)relay_.SendRequest("ssh/data", params(std::string(buf.data(), static_cast<size_t>(n))));
    }
    (void)relay_.SendRequest("ssh/close", params(""));
    std::lock_guard lock(mu_);
    clients_.erase(id);
    close(fd);
  }
  void outputLoop() {
    while (!stop_) {
      auto n = relay_.AwaitNotification("ssh/output", 200ms);
      if (!n) continue;
      auto p = json::Parse(n->params);
      if (!p || !p->is_object()) continue;
      std::string id(p->at("sessionId").as_string());
      auto data = Base64Decode(std::string(p->at("data").as_string()));
      if (!data) continue;
      std::lock_guard lock(mu_);
      if (auto it = clients_.find(id); it != clients_.end()) {
        (void)!send(it->second, data->data(), data->size(), MSG_NOSIGNAL);
      }
    }
  }

  fakes::FakeRelay& relay_;
  std::string path_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread accept_, output_;
  std::mutex mu_;
  std::map<std::string, int> clients_;  // guarded by mu_
  std::vector<std::thread> threads_;    // guarded by mu_
  int next_ = 0;                        // guarded by mu_
};

class DaemonSshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvel-ssh-daemon-XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "work");
    auto relay = fakes::FakeRelay::Start();
    ASSERT_TRUE(relay) << relay.error().message();
    relay_ = std::move(*relay);
    ASSERT_EQ(system(("ssh-keygen -q -t ed25519 -N '' -f " + (root_ / "id").string()).c_str()), 0);

    std::vector<std::string> env = {
        "HOME=" + (root_ / "home").string(),
        "PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
        "ORVEL_RELAY_URL=" + relay_->BaseURL(),
        "ORVEL_REMOTE_ID=remote-1",
        "ORVEL_SECRET=secret-1",
        "ORVEL_WORKSPACE=" + (root_ / "work").string(),
        "ORVEL_HEALTH_PORT=" + std::to_string(testing::FreeLoopbackPort()),
    };
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    }
    std::vector<char*> argv = {const_cast<char*>(kOrvel.c_str()), const_cast<char*>("connect"),
                               const_cast<char*>("--headless"), nullptr};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    ASSERT_EQ(posix_spawn(&daemon_, kOrvel.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_TRUE(relay_->WaitForConnections(1, 30s));
    terminals_ = std::make_unique<RelayTerminals>(*relay_, (root_ / "relay.sock").string());
  }

  void TearDown() override {
    terminals_.reset();
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      int status;
      waitpid(daemon_, &status, 0);
    }
    if (HasFailure()) fprintf(stderr, "daemon.log:\n%s", logText().c_str());
    relay_.reset();
    fs::remove_all(root_);
  }

  std::string logText() { return readFile(root_ / "home" / ".orvel" / "daemon.log"); }

  platform::ProcessOptions sshOptions(std::vector<std::string> extra) {
    platform::ProcessOptions o;
    o.argv = {"ssh",
              "-F",
              "/dev/null",
              "-o",
              "BatchMode=yes",
              "-o",
              "StrictHostKeyChecking=accept-new",
              "-o",
              "UserKnownHostsFile=" + (root_ / "known_hosts").string(),
              "-o",
              "IdentitiesOnly=yes",
              "-o",
              "IdentityFile=" + (root_ / "id").string(),
              "-o",
              "LogLevel=ERROR",
              "-o",
              "ProxyCommand=" + terminals_->ProxyCommand()};
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    o.env = {"HOME=" + root_.string()};
    return o;
  }

  fs::path root_;
  std::unique_ptr<fakes::FakeRelay> relay_;
  pid_t daemon_ = -1;
  std::unique_ptr<RelayTerminals> terminals_;
};

TEST_F(DaemonSshTest, CommandThroughRelayAndDaemon) {
  auto r = platform::Run(sshOptions({"me@remote", "echo out; echo err >&2; exit 3"}),
                         Context::Background().WithTimeout(60s));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status.code, 3) << r->err;
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  std::string log = logText();
  EXPECT_NE(log.find(R"("msg":"ssh server started")"), std::string::npos);
  EXPECT_NE(log.find(R"("msg":"ssh/open: session ready","sessionId":"relay-1")"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(root_ / "home" / ".orvel" / "host_key"));
}

TEST_F(DaemonSshTest, SessionSurvivesRelayReconnection) {
  auto options = sshOptions({"me@remote", "read line; echo got $line"});
  options.stdin_mode = platform::StdinMode::kPipe;
  auto client = platform::Process::Start(options);
  ASSERT_TRUE(client) << client.error().message();
  auto& proc = **client;

  // Wait until the command runs (its session is idle, waiting for a line), then lose the link.
  auto end = std::chrono::steady_clock::now() + 30s;
  while (logText().find("handleExec: running") == std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(logText().find("handleExec: running"), std::string::npos);
  relay_->Drop();
  ASSERT_TRUE(relay_->WaitForConnections(2, 30s));

  std::string line = "hello\n";
  ASSERT_EQ(write(proc.StdinFd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  proc.CloseStdin();
  std::string out, err;
  proc.ReadOutput(
      [&](platform::Stream s, std::string_view d) {
        (s == platform::Stream::kStdout ? out : err).append(d);
      },
      std::chrono::steady_clock::now() + 30s);
  auto status = proc.WaitFor(30s);
  if (!status) proc.Kill();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << err;
  EXPECT_EQ(out, "got hello\n");
}

}  // namespace
}  // namespace orvel::ssh
