#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace orvel::platform {
namespace {

Endpoint endpointOf(const sockaddr_storage& addr) {
  Endpoint e;
  char ip[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    inet_ntop(AF_INET, &in.sin_addr, ip, sizeof ip);
    e.port = ntohs(in.sin_port);
    e.loopback_v4 = in.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  } else if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    inet_ntop(AF_INET6, &in6.sin6_addr, ip, sizeof ip);
    e.port = ntohs(in6.sin6_port);
  }
  e.ip = ip;
  return e;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// Connects fd and returns 0 or the errno of the failure. A connect interrupted by a signal
// goes on in the kernel, and calling connect again would only fail with EALREADY, so an
// interrupted or non-blocking connect is finished by waiting for the socket to become
// writable and reading its error. timeout_ms < 0 waits without a limit of its own.
int connectFd(int fd, const sockaddr* addr, socklen_t len, int timeout_ms) {
  if (::connect(fd, addr, len) == 0) return 0;
  const int err = errno;
  if (err != EINTR && err != EINPROGRESS) return err;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::max<long long>(0, left.count()));
    }
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, wait_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ETIMEDOUT;
    break;
  }
  int so_error = 0;
  socklen_t so_len = sizeof so_error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) return errno;
  return so_error;
}

}  // namespace

std::string Endpoint::ToString() const {
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.Release();
  }
  return *this;
}

int Socket::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void Socket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<std::size_t> Socket::Read(char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(SysError("read", errno));
  }
}

Result<std::size_t> Socket::Write(std::string_view data) {
  for (;;) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(SysError("write", errno));
  }
}

Status Socket::WriteAll(std::string_view data) {
  while (!data.empty()) {
    auto n = Write(data);
    if (!n) return Fail(n.error());
    data.remove_prefix(*n);
  }
  return Ok();
}

Status Socket::SetSendTimeout(std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return Fail(SysError("setsockopt", errno));
  }
  return Ok();
}

void Socket::Shutdown() { ShutdownSocket(fd_); }

void Socket::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

Result<Endpoint> Socket::LocalEndpoint() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail(SysError("getsockname", errno));
  }
  return endpointOf(addr);
}

std::string PeerAddress::ToString() const {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text);
  return ipv6 ? "[" + std::string(text) + "]:" + std::to_string(port)
              : std::string(text) + ":" + std::to_string(port);
}

Result<PeerAddress> PeerAddressOf(const void* sockaddr) {
  sa_family_t family = 0;
  std::memcpy(&family, static_cast<const char*>(sockaddr) + offsetof(struct sockaddr, sa_family),
              sizeof family);
  PeerAddress peer;
  if (family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, sockaddr, sizeof in);
    std::memcpy(peer.bytes.data(), &in.sin_addr, 4);
    peer.port = ntohs(in.sin_port);
    return peer;
  }
  if (family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sockaddr, sizeof in6);
    peer.ipv6 = true;
    std::memcpy(peer.bytes.data(), &in6.sin6_addr, 16);
    peer.port = ntohs(in6.sin6_port);
    return peer;
  }
  return Fail(Error("unsupported address family " + std::to_string(family)));
}

Result<Socket> OpenSocket(int family, int type, int protocol) {
  Socket sock(::socket(family, type | SOCK_CLOEXEC, protocol));
  if (!sock.Valid()) return Fail(SysError("socket", errno));
  return sock;
}

Result<Socket> ListenLoopback(int backlog) { return ListenTcp4("127.0.0.1", backlog); }

Result<Socket> ListenTcp4(std::string_view ip, int backlog) {
  sockaddr_in addr = loopback(0);
  if (::inet_pton(AF_INET, std::string(ip).c_str(), &addr.sin_addr) != 1) {
    return Failf("invalid address \"{}\"", ip);
  }
  Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.Valid()) return Fail(SysError("socket", errno));
  if (::bind(sock.Fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(SysError("bind", errno));
  }
  if (::listen(sock.Fd(), backlog) != 0) return Fail(SysError("listen", errno));
  return sock;
}

Result<Accepted> Accept(const Socket& listener) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listener.Fd(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd >= 0) return Accepted{Socket(fd), endpointOf(peer)};
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return Fail(SysError("accept", errno));
  }
}

Result<Socket> DialLoopback(std::uint16_t port,
                            const std::function<void(std::uint16_t local_port)>& before_connect) {
  const std::string where = "dial tcp 127.0.0.1:" + std::to_string(port);
  Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.Valid()) return Fail(Wrap(where, SysError("socket", errno)));
  sockaddr_in local = loopback(0);
  if (::bind(sock.Fd(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return Fail(Wrap(where, SysError("bind", errno)));
  }
  auto bound = sock.LocalEndpoint();
  if (!bound) return Fail(Wrap(where, Wrap("bind", bound.error())));
  if (before_connect) before_connect(bound->port);
  sockaddr_in server = loopback(port);
  if (int err = connectFd(sock.Fd(), reinterpret_cast<sockaddr*>(&server), sizeof server, -1);
      err != 0) {
    return Fail(Wrap(where, SysError("connect", err)));
  }
  return sock;
}

Result<Socket> DialTcp(std::string_view host, int port, std::chrono::milliseconds timeout) {
  const std::string host_text(host);
  const std::string where = "dial tcp " + host_text + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host_text.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return Failf("{}: lookup {}: {}", where, host_text, ::gai_strerror(rc));
  }
  Error last = Errorf("{}: no address", where);
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    Socket sock(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock.Valid()) {
      last = Wrap(where, SysError("socket", errno));
      continue;
    }
    const int err =
        connectFd(sock.Fd(), ai->ai_addr, ai->ai_addrlen, static_cast<int>(timeout.count()));
    if (err == 0) {
      ::freeaddrinfo(res);
      return sock;
    }
    last = Wrap(where, SysError("connect", err));
  }
  ::freeaddrinfo(res);
  return Fail(last);
}

void ShutdownSocket(int fd) { ::shutdown(fd, SHUT_RDWR); }

}  // namespace orvel::platform
