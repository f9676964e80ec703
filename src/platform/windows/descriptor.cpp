#include "platform/descriptor.h"

#include <io.h>
#include <winsock2.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace orvel::platform {

// The descriptors are the C runtime's, each over a Windows handle.
Result<std::size_t> ReadFd(int fd, char* buf, std::size_t size) {
  const int n = ::_read(fd, buf, static_cast<unsigned>(std::min<std::size_t>(size, INT_MAX)));
  if (n >= 0) return static_cast<std::size_t>(n);
  // A pipe whose writer has gone ends like a POSIX pipe does.
  if (errno == EPIPE) return std::size_t{0};
  return Fail(SysError("read", errno));
}

Result<std::size_t> WriteFd(int fd, std::string_view data) {
  const int n =
      ::_write(fd, data.data(), static_cast<unsigned>(std::min<std::size_t>(data.size(), INT_MAX)));
  if (n >= 0) return static_cast<std::size_t>(n);
  return Fail(SysError("write", errno));
}

bool WouldBlock(const Error& e) { return e.sys_errno() == EAGAIN || e.sys_errno() == EWOULDBLOCK; }

void CloseFd(int fd) {
  if (fd >= 0) ::_close(fd);
}

const short kPollReadable = POLLIN;
const short kPollWritable = POLLOUT;

}  // namespace orvel::platform
