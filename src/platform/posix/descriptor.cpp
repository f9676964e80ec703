#include "platform/descriptor.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace orvel::platform {

Result<std::size_t> ReadFd(int fd, char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(SysError("read", errno));
  }
}

Result<std::size_t> WriteFd(int fd, std::string_view data) {
  for (;;) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(SysError("write", errno));
  }
}

bool WouldBlock(const Error& e) { return e.sys_errno() == EAGAIN || e.sys_errno() == EWOULDBLOCK; }

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

const short kPollReadable = POLLIN;
const short kPollWritable = POLLOUT;

}  // namespace orvel::platform
