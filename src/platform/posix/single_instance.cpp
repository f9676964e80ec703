#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace orvel::platform {

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor drops the flock
}

Result<std::unique_ptr<InstanceLock>> AcquireInstanceLock(const std::string& dir,
                                                          std::string_view name) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(PathError("mkdir", dir, errno));
  }
  const std::string path = dir + "/" + std::string(name);
  // O_CLOEXEC: a child that outlives us (a background process) must not keep the lock.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Fail(PathError("open", path, errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK)
      return Fail(Error("another daemon holds " + path).WithKind(kAlreadyRunning));
    return Fail(PathError("flock", path, err));
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

}  // namespace orvel::platform
