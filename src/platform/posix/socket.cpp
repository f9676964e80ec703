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

#include "platform/socket_addresses.h"

namespace orvel::platform {
namespace {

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

Result<Socket> OpenSocket(int family, int type, int protocol) {
  Socket sock(::socket(family, type | SOCK_CLOEXEC, protocol));
  if (!sock.Valid()) return Fail(SysError("socket", errno));
  return sock;
}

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
