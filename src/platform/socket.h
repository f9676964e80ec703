// Sockets the code opens itself: the SSH server's loopback listener, the bridge's loopback
// dial (whose source port the server must know before the connection arrives) and the
// outgoing connections of forwarded channels.
//
// Socket owns one descriptor and closes it on destruction. Reads and writes retry after
// EINTR and never raise SIGPIPE. Errors carry the errno of the failed call (sys_errno).
// Thread safety: a Socket is used by one thread at a time, except Shutdown, which may be
// called from another thread to end a blocked Read, Write or Accept (never Close, whose
// descriptor number could be reused under the blocked call).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel::platform {

struct Endpoint {
  std::string ip;
  std::uint16_t port = 0;
  bool loopback_v4 = false;  // 127.0.0.1 exactly
  // "127.0.0.1:22"
  std::string ToString() const;
};

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { Close(); }
  Socket(Socket&& other) noexcept : fd_(other.Release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int Fd() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release();
  void Close();

  // Up to size bytes; 0 at the end of the stream. On a non-blocking socket with nothing to
  // read the error's sys_errno is EAGAIN. Errors: "read: <text>".
  Result<std::size_t> Read(char* buf, std::size_t size);
  // Some of data; errors "write: <text>" (EAGAIN as for Read).
  Result<std::size_t> Write(std::string_view data);
  // All of data, in as many writes as it takes (for blocking sockets).
  Status WriteAll(std::string_view data);

  // A blocking write that cannot go on for this long fails with EAGAIN.
  Status SetSendTimeout(std::chrono::milliseconds timeout);
  // Makes blocked calls on the socket return and later ones fail; on a listener, a blocked
  // Accept fails.
  void Shutdown();
  // Sends end of stream; reading goes on.
  void ShutdownWrite();

  Result<Endpoint> LocalEndpoint() const;

 private:
  int fd_ = -1;
};

// A TCP listener on 127.0.0.1 with a port chosen by the system (blocking, close-on-exec).
// Errors: "socket: ...", "bind: ...", "listen: ...".
Result<Socket> ListenLoopback(int backlog);
// The same on another local IPv4 address (tests that need a server outside the loopback range).
// Errors as for ListenLoopback, and "invalid address \"IP\"".
Result<Socket> ListenTcp4(std::string_view ip, int backlog);

struct Accepted {
  Socket socket;
  Endpoint peer;
};

// Waits for the next connection (close-on-exec, blocking). A connection that went away
// before it was taken (ECONNABORTED) and EINTR are skipped. Errors: "accept: <text>".
Result<Accepted> Accept(const Socket& listener);

// Connects a blocking socket from 127.0.0.1 to 127.0.0.1:port. The source port is chosen
// first and given to before_connect, so the server can be told who is coming before the
// connection can arrive. No time limit of its own: the system's connect timeout applies.
// Errors: "dial tcp 127.0.0.1:PORT: <socket|bind|connect>: <text>".
Result<Socket> DialLoopback(std::uint16_t port,
                            const std::function<void(std::uint16_t local_port)>& before_connect);

// Looks host up and connects to each address in turn, each within timeout. The socket is
// non-blocking. Errors: "dial tcp HOST:PORT: lookup HOST: <text>" or "... connect: <text>".
Result<Socket> DialTcp(std::string_view host, int port, std::chrono::milliseconds timeout);

// For a socket another library owns: makes calls blocked on it return, and later ones fail.
void ShutdownSocket(int fd);

// An IP address and port as a connection is about to use them.
struct PeerAddress {
  bool ipv6 = false;
  // Network order; an IPv4 address fills the first 4 bytes.
  std::array<std::uint8_t, 16> bytes{};
  std::uint16_t port = 0;
  // "192.0.2.1:80", "[2001:db8::1]:443"
  std::string ToString() const;
};

// The address of a system socket address structure (IPv4 or IPv6); another family gives an
// error "unsupported address family N".
Result<PeerAddress> PeerAddressOf(const void* sockaddr);

// A new socket of the given address family, type and protocol (the system's numbers, as a
// library such as libcurl hands them over), close-on-exec. Errors: "socket: <text>".
Result<Socket> OpenSocket(int family, int type, int protocol);

}  // namespace orvel::platform
