#include "platform/wakeup.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/socket.h"

namespace orvel::platform {
namespace {

SOCKET sockOf(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }

}  // namespace

// A loopback UDP socket connected to itself: a socket, so that the poll loops that take only
// sockets on Windows (WSAPoll, libssh's events) can watch it.
Result<std::unique_ptr<Wakeup>> Wakeup::Create() {
  auto opened = OpenSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (!opened) return Fail(Wrap("wakeup", opened.error()));
  Socket sock = std::move(*opened);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  u_long non_blocking = 1;
  if (::bind(sockOf(sock.Fd()), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(sockOf(sock.Fd()), reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(sockOf(sock.Fd()), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::ioctlsocket(sockOf(sock.Fd()), FIONBIO, &non_blocking) != 0) {
    return Fail(Error("wakeup: cannot set up its socket"));
  }
  return std::unique_ptr<Wakeup>(new Wakeup(sock.Release()));
}

Wakeup::~Wakeup() { ::closesocket(sockOf(fd_)); }

void Wakeup::Signal() {
  const char byte = 1;
  // A full buffer means it is readable already.
  ::send(sockOf(fd_), &byte, 1, 0);
}

void Wakeup::Clear() {
  char buf[64];
  while (::recv(sockOf(fd_), buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace orvel::platform
