// The parts of socket.h that need no system call.
#include "platform/socket.h"

namespace orvel::platform {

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

Status Socket::WriteAll(std::string_view data) {
  while (!data.empty()) {
    auto n = Write(data);
    if (!n) return Fail(n.error());
    data.remove_prefix(*n);
  }
  return Ok();
}

Result<Socket> ListenLoopback(int backlog) { return ListenTcp4("127.0.0.1", backlog); }

}  // namespace orvel::platform
