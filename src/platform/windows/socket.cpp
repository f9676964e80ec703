#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/socket_addresses.h"
#include "platform/windows/win_text.h"

namespace orvel::platform {
namespace {

// A SOCKET fits the int the header hands out: Windows keeps handle values within 32 bits.
SOCKET sockOf(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }
int fdOf(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(s); }

// Winsock is started once for the process and never stopped: sockets may live until exit.
void startWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

int errnoOf(int wsa) {
  switch (wsa) {
    case WSAEWOULDBLOCK:
      return EWOULDBLOCK;
    case WSAEINPROGRESS:
      return EINPROGRESS;
    case WSAEINTR:
      return EINTR;
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAECONNRESET:
      return ECONNRESET;
    case WSAECONNABORTED:
      return ECONNABORTED;
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    case WSAEADDRINUSE:
      return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
      return EADDRNOTAVAIL;
    case WSAENETUNREACH:
      return ENETUNREACH;
    case WSAEHOSTUNREACH:
      return EHOSTUNREACH;
    case WSAENOTCONN:
      return ENOTCONN;
    case WSAESHUTDOWN:
      return EPIPE;
    case WSAENOTSOCK:
      return ENOTSOCK;
    case WSAEINVAL:
      return EINVAL;
    case WSAEACCES:
      return EACCES;
    case WSAEMFILE:
      return EMFILE;
    case WSAENOBUFS:
      return ENOBUFS;
    case WSAEAFNOSUPPORT:
      return EAFNOSUPPORT;
    default:
      return EIO;
  }
}

Error sockError(std::string_view op, int wsa = WSAGetLastError()) {
  return SysError(op, errnoOf(wsa));
}

// Not inherited by children, like SOCK_CLOEXEC.
SOCKET newSocket(int family, int type, int protocol) {
  startWinsock();
  return WSASocketW(family, type, protocol, nullptr, 0,
                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

// Connects s and returns 0 or the errno of the failure. A non-blocking connect is finished by
// waiting for the socket to become writable (or failed) and reading its error; select, since
// WSAPoll misses refused connections on older Windows. timeout_ms < 0 waits without a limit.
int connectSocket(SOCKET s, const sockaddr* addr, int len, int timeout_ms) {
  if (::connect(s, addr, len) == 0) return 0;
  const int wsa = WSAGetLastError();
  if (wsa != WSAEWOULDBLOCK && wsa != WSAEINPROGRESS) return errnoOf(wsa);
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s, &writable);
  FD_SET(s, &failed);
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  const int n = ::select(0, nullptr, &writable, &failed, timeout_ms < 0 ? nullptr : &tv);
  if (n < 0) return errnoOf(WSAGetLastError());
  if (n == 0) return ETIMEDOUT;
  int so_error = 0;
  int so_len = sizeof so_error;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &so_len) != 0) {
    return errnoOf(WSAGetLastError());
  }
  return so_error == 0 ? 0 : errnoOf(so_error);
}

// Listeners whose Shutdown was asked for. Winsock ends a blocked accept only for a connection
// or a closesocket, and closing under another thread's call could hit a reused handle: Shutdown
// records the listener here and connects to it, and Accept then fails.
std::mutex g_shut_mu;
std::set<SOCKET> g_shut_listeners;  // guarded by g_shut_mu

bool isShut(SOCKET s) {
  std::lock_guard lock(g_shut_mu);
  return g_shut_listeners.contains(s);
}

bool isListener(SOCKET s) {
  BOOL listening = FALSE;
  int len = sizeof listening;
  return ::getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&listening), &len) ==
             0 &&
         listening;
}

}  // namespace

void Socket::Close() {
  if (fd_ >= 0) {
    {
      std::lock_guard lock(g_shut_mu);
      g_shut_listeners.erase(sockOf(fd_));
    }
    ::closesocket(sockOf(fd_));
  }
  fd_ = -1;
}

Result<std::size_t> Socket::Read(char* buf, std::size_t size) {
  const int n = ::recv(sockOf(fd_), buf, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
  if (n >= 0) return static_cast<std::size_t>(n);
  return Fail(sockError("read"));
}

Result<std::size_t> Socket::Write(std::string_view data) {
  const int n = ::send(sockOf(fd_), data.data(),
                       static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)), 0);
  if (n >= 0) return static_cast<std::size_t>(n);
  return Fail(sockError("write"));
}

Status Socket::SetSendTimeout(std::chrono::milliseconds timeout) {
  const DWORD ms = static_cast<DWORD>(timeout.count());
  if (::setsockopt(sockOf(fd_), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms),
                   sizeof ms) != 0) {
    return Fail(sockError("setsockopt"));
  }
  return Ok();
}

void Socket::Shutdown() { ShutdownSocket(fd_); }

void Socket::ShutdownWrite() { ::shutdown(sockOf(fd_), SD_SEND); }

Result<Endpoint> Socket::LocalEndpoint() const {
  sockaddr_storage addr{};
  int len = sizeof addr;
  if (::getsockname(sockOf(fd_), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail(sockError("getsockname"));
  }
  return endpointOf(addr);
}

Result<Socket> OpenSocket(int family, int type, int protocol) {
  Socket sock(fdOf(newSocket(family, type, protocol)));
  if (!sock.Valid()) return Fail(sockError("socket"));
  return sock;
}

Result<Socket> ListenTcp4(std::string_view ip, int backlog) {
  sockaddr_in addr = loopback(0);
  if (::inet_pton(AF_INET, std::string(ip).c_str(), &addr.sin_addr) != 1) {
    return Failf("invalid address \"{}\"", ip);
  }
  Socket sock(fdOf(newSocket(AF_INET, SOCK_STREAM, 0)));
  if (!sock.Valid()) return Fail(sockError("socket"));
  // No other process may bind the same port while we listen (Windows otherwise lets a socket
  // with SO_REUSEADDR take it over).
  const BOOL exclusive = TRUE;
  ::setsockopt(sockOf(sock.Fd()), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  if (::bind(sockOf(sock.Fd()), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(sockError("bind"));
  }
  if (::listen(sockOf(sock.Fd()), backlog) != 0) return Fail(sockError("listen"));
  return sock;
}

Result<Accepted> Accept(const Socket& listener) {
  for (;;) {
    sockaddr_storage peer{};
    int len = sizeof peer;
    const SOCKET s = ::accept(sockOf(listener.Fd()), reinterpret_cast<sockaddr*>(&peer), &len);
    if (isShut(sockOf(listener.Fd()))) {
      if (s != INVALID_SOCKET) ::closesocket(s);
      return Fail(SysError("accept", EINVAL));
    }
    if (s != INVALID_SOCKET) {
      SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
      return Accepted{Socket(fdOf(s)), endpointOf(peer)};
    }
    const int wsa = WSAGetLastError();
    if (wsa == WSAEINTR || wsa == WSAECONNRESET || wsa == WSAECONNABORTED) continue;
    return Fail(sockError("accept", wsa));
  }
}

Result<Socket> DialLoopback(std::uint16_t port,
                            const std::function<void(std::uint16_t local_port)>& before_connect) {
  const std::string where = "dial tcp 127.0.0.1:" + std::to_string(port);
  Socket sock(fdOf(newSocket(AF_INET, SOCK_STREAM, 0)));
  if (!sock.Valid()) return Fail(Wrap(where, sockError("socket")));
  sockaddr_in local = loopback(0);
  if (::bind(sockOf(sock.Fd()), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return Fail(Wrap(where, sockError("bind")));
  }
  auto bound = sock.LocalEndpoint();
  if (!bound) return Fail(Wrap(where, Wrap("bind", bound.error())));
  if (before_connect) before_connect(bound->port);
  sockaddr_in server = loopback(port);
  if (int err =
          connectSocket(sockOf(sock.Fd()), reinterpret_cast<sockaddr*>(&server), sizeof server, -1);
      err != 0) {
    return Fail(Wrap(where, SysError("connect", err)));
  }
  return sock;
}

Result<Socket> DialTcp(std::string_view host, int port, std::chrono::milliseconds timeout) {
  startWinsock();
  const std::string host_text(host);
  const std::string where = "dial tcp " + host_text + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host_text.c_str(), service.c_str(), &hints, &res); rc != 0) {
    const bool unknown = rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA;
    return Failf("{}: lookup {}: {}", where, host_text,
                 unknown ? "no such host" : ErrnoText(errnoOf(rc)));
  }
  Error last = Errorf("{}: no address", where);
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    Socket sock(fdOf(newSocket(ai->ai_family, ai->ai_socktype, 0)));
    if (!sock.Valid()) {
      last = Wrap(where, sockError("socket"));
      continue;
    }
    u_long non_blocking = 1;
    ::ioctlsocket(sockOf(sock.Fd()), FIONBIO, &non_blocking);
    const int err = connectSocket(sockOf(sock.Fd()), ai->ai_addr, static_cast<int>(ai->ai_addrlen),
                                  static_cast<int>(timeout.count()));
    if (err == 0) {
      ::freeaddrinfo(res);
      return sock;
    }
    last = Wrap(where, SysError("connect", err));
  }
  ::freeaddrinfo(res);
  return Fail(last);
}

void ShutdownSocket(int fd) {
  const SOCKET s = sockOf(fd);
  if (!isListener(s)) {
    ::shutdown(s, SD_BOTH);
    return;
  }
  {
    std::lock_guard lock(g_shut_mu);
    g_shut_listeners.insert(s);
  }
  sockaddr_storage addr{};
  int len = sizeof addr;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
  if (addr.ss_family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(addr);
    if (in.sin_addr.s_addr == htonl(INADDR_ANY)) in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  const SOCKET waker = newSocket(addr.ss_family, SOCK_STREAM, 0);
  if (waker == INVALID_SOCKET) return;
  ::connect(waker, reinterpret_cast<sockaddr*>(&addr), len);
  ::closesocket(waker);
}

}  // namespace orvel::platform
