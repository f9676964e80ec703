#include "platform/install_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace orvel::platform {

Result<std::unique_ptr<NewFile>> NewFile::Create(const std::string& path, FileMode mode) {
  if (path.find('\0') != std::string::npos) return Fail(PathError("open", path, EINVAL));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(mode & 07777));
  if (fd < 0) return Fail(PathError("open", path, errno));
  auto file = std::unique_ptr<NewFile>(new NewFile(path, fd));
  // The umask may have taken bits away; the caller asked for these exactly.
  if (auto st = file->SetMode(mode); !st) return Fail(st.error());
  return file;
}

NewFile::~NewFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status NewFile::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path_, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Status NewFile::Sync() {
  if (::fsync(fd_) != 0) return Fail(PathError("sync", path_, errno));
  return Ok();
}

Status NewFile::SetMode(FileMode mode) {
  if (::fchmod(fd_, static_cast<mode_t>(mode & 07777)) != 0) {
    return Fail(PathError("chmod", path_, errno));
  }
  return Ok();
}

Status NewFile::Close() {
  const int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return Fail(PathError("close", path_, errno));
  return Ok();
}

Status RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(Error("rename " + from + " " + to + ": " + ErrnoText(errno), errno));
  }
  return Ok();
}

Status HardLink(const std::string& existing, const std::string& link_path) {
  if (::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, link_path.c_str(), 0) != 0) {
    return Fail(Error("link " + existing + " " + link_path + ": " + ErrnoText(errno), errno));
  }
  return Ok();
}

Status SyncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", dir, errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(PathError("sync", dir, err));
  return Ok();
}

}  // namespace orvel::platform
