#include "tests/integration/ssh/relay_terminals.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/base64.h"
#include "core/json.h"
#include "test_paths.h"
#include "tests/integration/ssh/proxy_bridge.h"

namespace orvel::ssh::testing {

using namespace std::chrono_literals;

RelayTerminals::RelayTerminals(fakes::FakeRelay& relay, std::string path)
    : relay_(relay), path_(std::move(path)) {
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 8) != 0) {
    std::perror("relay terminals: listen");
  }
  accept_ = std::thread([this] { AcceptLoop(); });
  output_ = std::thread([this] { OutputLoop(); });
}

RelayTerminals::~RelayTerminals() {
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
  unlink(path_.c_str());
}

std::string RelayTerminals::ProxyCommand() const {
  return std::string(ORVEL_SSH_TEST_PROXY) + " " + path_;
}

void RelayTerminals::AcceptLoop() {
  while (!stop_) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard lock(mu_);
    std::string id = "relay-" + std::to_string(++next_);
    clients_[id] = fd;
    threads_.emplace_back([this, fd, id] { serve(fd, id); });
  }
}

void RelayTerminals::serve(int fd, std::string id) {
  auto params = [&](std::string data) {
    boost::json::object o;
    o["sessionId"] = id;
    if (!data.empty()) o["data"] = Base64Encode(data);
    return json::Write(o);
  };
  auto opened = relay_.Call("ssh/open", params(""), 30s);
  if (opened && !opened->error) {
    std::vector<char> buf(32768);
    while (true) {
      ssize_t n = read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      // Sent in order on the newest connection; a request sent while the link is down is
      // lost, as it would be in the relay.
      (void)relay_.SendRequest("ssh/data", params(std::string(buf.data(), static_cast<size_t>(n))));
    }
    (void)relay_.SendRequest("ssh/close", params(""));
  }
  std::lock_guard lock(mu_);
  clients_.erase(id);
  close(fd);
}

void RelayTerminals::OutputLoop() {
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

DaemonProcess::DaemonProcess(const std::string& home, const std::string& workspace,
                             const fakes::FakeRelay& relay, std::vector<std::string> env) {
  const std::string orvel = std::string(ORVEL_BUILD_DIR) + "/apps/orvel/orvel";
  const char* path = std::getenv("PATH");
  env.insert(env.end(), {
                            "HOME=" + home,
                            "PATH=" + std::string(path ? path : "/usr/bin:/bin"),
                            "ORVEL_RELAY_URL=" + relay.BaseUrl(),
                            "ORVEL_REMOTE_ID=remote-1",
                            "ORVEL_SECRET=secret-1",
                            "ORVEL_WORKSPACE=" + workspace,
                            "ORVEL_HEALTH_PORT=" + std::to_string(FreeLoopbackPort()),
                        });
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  }
  std::vector<char*> argv = {const_cast<char*>(orvel.c_str()), const_cast<char*>("connect"),
                             const_cast<char*>("--headless"), nullptr};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The binary may be relinked by a parallel build at this moment; try again briefly.
  for (int i = 0; i < 50; ++i) {
    if (posix_spawn(&pid_, orvel.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0) break;
    pid_ = -1;
    std::this_thread::sleep_for(100ms);
  }
  posix_spawn_file_actions_destroy(&fa);
}

DaemonProcess::~DaemonProcess() { Stop(); }

int DaemonProcess::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace orvel::ssh::testing
