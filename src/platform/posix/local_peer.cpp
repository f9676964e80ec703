#include "platform/local_peer.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvel::platform {

std::uint32_t CurrentUserId() { return static_cast<std::uint32_t>(::geteuid()); }

Result<std::uint32_t> LocalPeerUserId(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Fail(SysError("peer credentials", errno));
  }
  return static_cast<std::uint32_t>(cred.uid);
}

Status EnsurePrivateDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(PathError("mkdir", path, errno));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(PathError("lstat", path, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return Fail(Error(path + " is not a private directory"));
  }
  return Ok();
}

}  // namespace orvel::platform
