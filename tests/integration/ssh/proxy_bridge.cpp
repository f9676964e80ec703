#include "tests/integration/ssh/proxy_bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <cerrno>
#include <cstring>

#include "core/base64.h"
#include "core/json.h"

namespace orvel::ssh::testing {

namespace {

jsonrpc::JsonRpcRequest request(int id, std::string_view method, const boost::json::object& p) {
  jsonrpc::JsonRpcRequest req;
  req.id = std::to_string(id);
  req.method = std::string(method);
  req.params = json::Write(p);
  return req;
}

}  // namespace

ProxyBridge::ProxyBridge(std::shared_ptr<Logger> log, int port, std::shared_ptr<PeerGate> peers,
                         Executor& executor, std::string socket_path)
    : socket_path_(std::move(socket_path)) {
  handler_ = std::make_unique<SshHandler>(
      log, port,
      [this](std::string_view method, const boost::json::value& params) {
        return notify(method, params);
      },
      std::move(peers), executor);
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path_.c_str(), sizeof addr.sun_path - 1);
  unlink(socket_path_.c_str());
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 64) != 0) {
    std::perror("proxy bridge: listen");
  }
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

ProxyBridge::~ProxyBridge() {
  closing_ = true;
  shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
  close(listen_fd_);
  unlink(socket_path_.c_str());
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, fd] : clients_) shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  handler_.reset();
}

std::string ProxyBridge::ProxyCommand(const std::string& proxy_path) const {
  return proxy_path + " " + socket_path_;
}

std::vector<size_t> ProxyBridge::ChunkSizes(const std::string& id) {
  std::lock_guard lock(mu_);
  return chunks_[id];
}

std::string ProxyBridge::LastSessionId() {
  std::lock_guard lock(mu_);
  return last_id_;
}

Status ProxyBridge::notify(std::string_view method, const boost::json::value& params) {
  if (down_) return Failf("not connected");
  if (method != "ssh/output") return Ok();
  const auto& obj = params.as_object();
  std::string id(obj.at("sessionId").as_string());
  auto data = Base64Decode(std::string(obj.at("data").as_string()));
  if (!data) return Fail(data.error());
  std::lock_guard lock(mu_);
  chunks_[id].push_back(data->size());
  auto it = clients_.find(id);
  if (it == clients_.end()) return Ok();
  const char* p = data->data();
  size_t n = data->size();
  while (n > 0) {
    ssize_t w = send(it->second, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;  // the client has gone; the relay would drop the bytes too
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Ok();
}

void ProxyBridge::AcceptLoop() {
  while (!closing_) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lock(mu_);
    std::string id = "s" + std::to_string(++next_id_);
    last_id_ = id;
    clients_[id] = fd;
    threads_.emplace_back([this, fd, id] { serve(fd, id); });
  }
}

void ProxyBridge::serve(int fd, std::string id) {
  int seq = 0;
  auto call = [&](std::string_view method, boost::json::object params) {
    std::lock_guard lock(handle_mu_);
    return handler_->Handle(Context::Background(), request(++seq, method, params));
  };
  auto opened = call("ssh/open", {{"sessionId", id}});
  if (opened && !opened->error) {
    std::vector<char> buf(1 << 16);
    while (true) {
      ssize_t n = read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      auto r = call("ssh/data",
                    {{"sessionId", id},
                     {"data", Base64Encode(std::string_view(buf.data(), static_cast<size_t>(n)))}});
      if (!r || r->error) break;
    }
    call("ssh/close", {{"sessionId", id}});
  }
  std::lock_guard lock(mu_);
  clients_.erase(id);
  close(fd);
}

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace orvel::ssh::testing
