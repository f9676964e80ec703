// A small HTTP/1.1 server on 127.0.0.1 for tests of code that makes HTTP requests: each
// connection gets one request, the handler's raw response and a close. It records what it
// was asked, so a test can tell that a request never arrived.
#pragma once

#include <atomic>
#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/socket.h"

namespace orvel::platform::testing {

class LocalHttpServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::string head;  // the request line and header fields, as received
    std::string body;
    bool HasHeader(std::string_view name) const {
      std::string lower_head, lower_name(name);
      for (char c : head)
        lower_head += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (char& c : lower_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return lower_head.find("\r\n" + lower_name + ":") != std::string::npos;
    }
  };
  // Returns the whole response, status line to body.
  using Handler = std::function<std::string(const Request&)>;

  // ip: a local IPv4 address to listen on instead of the loopback one.
  explicit LocalHttpServer(Handler handler, std::string ip = "127.0.0.1")
      : handler_(std::move(handler)), ip_(std::move(ip)) {
    auto listener = ListenTcp4(ip_, 64);
    if (!listener) return;
    listener_ = std::move(*listener);
    port_ = listener_.LocalEndpoint().value().port;
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~LocalHttpServer() {
    stopping_ = true;
    listener_.Shutdown();
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard lock(mu_);
    for (auto& t : workers_) t.join();
  }
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string Url(const std::string& target = "/") const {
    return "http://" + ip_ + ":" + std::to_string(port_) + target;
  }
  // Connections accepted so far (each carries at most one request).
  int Hits() const { return hits_; }
  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  static std::string Response(int status, const std::string& body,
                              const std::vector<std::string>& fields = {}) {
    std::string r = "HTTP/1.1 " + std::to_string(status) + " Status\r\nConnection: close\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    for (const auto& f : fields) r += f + "\r\n";
    return r + "\r\n" + body;
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      auto accepted = Accept(listener_);
      if (!accepted) return;
      ++hits_;
      std::lock_guard lock(mu_);
      workers_.emplace_back(
          [this, sock = std::make_shared<Socket>(std::move(accepted->socket))] { serve(*sock); });
    }
  }

  void serve(Socket& sock) {
    std::string data;
    char buf[65536];
    std::size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      auto n = sock.Read(buf, sizeof buf);
      if (!n || *n == 0) return;
      data.append(buf, *n);
    }
    Request req;
    req.head = data.substr(0, head_end + 2);
    req.method = req.head.substr(0, req.head.find(' '));
    const auto target_at = req.head.find(' ') + 1;
    req.target = req.head.substr(target_at, req.head.find(' ', target_at) - target_at);
    std::size_t length = 0;
    std::string lower;
    for (char c : req.head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::stoul(req.head.substr(at + 17));
    }
    req.body = data.substr(head_end + 4);
    while (req.body.size() < length) {
      auto n = sock.Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      req.body.append(buf, *n);
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    (void)sock.WriteAll(handler_(req));
    sock.ShutdownWrite();
    // Let the client read to the end before the socket closes.
    while (true) {
      auto n = sock.Read(buf, sizeof buf);
      if (!n || *n == 0) break;
    }
  }

  Handler handler_;
  std::string ip_;
  Socket listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> hits_{0};
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace orvel::platform::testing
