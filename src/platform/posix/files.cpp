#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>

namespace orvel::platform {
namespace {

// Closes the descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

bool hasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

// The directory part of a path, without cleaning: "a/b" gives "a", "b" gives ".", "/b" "/".
std::string dirOf(const std::string& path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;  // "a/b/" names b
  std::size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string joinName(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

FileType typeOf(mode_t mode) {
  if (S_ISREG(mode)) return FileType::kRegular;
  if (S_ISDIR(mode)) return FileType::kDirectory;
  if (S_ISLNK(mode)) return FileType::kSymlink;
  return FileType::kOther;
}

FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  info.type = typeOf(st.st_mode);
  info.size = static_cast<std::int64_t>(st.st_size);
  info.mode = static_cast<FileMode>(st.st_mode & 07777);
  info.mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  info.dev = static_cast<std::uint64_t>(st.st_dev);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  return info;
}

Result<FileInfo> statWith(int (*call)(const char*, struct stat*), std::string_view op,
                          const std::string& path) {
  if (hasNul(path)) return Fail(PathError(op, path, EINVAL));
  struct stat st {};
  if (call(path.c_str(), &st) != 0) return Fail(PathError(op, path, errno));
  return infoOf(st);
}

std::uint32_t randomNumber() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint32_t>(gen());
}

int injected(const ReplaceFaultHook& fault, std::string_view step) {
  return fault ? fault(step) : 0;
}

}  // namespace

Result<FileInfo> Stat(const std::string& path) { return statWith(::stat, "stat", path); }

Result<FileInfo> Lstat(const std::string& path) { return statWith(::lstat, "lstat", path); }

Result<std::string> RealPath(const std::string& path) {
  if (hasNul(path)) return Fail(PathError("realpath", path, EINVAL));
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return Fail(PathError("realpath", path, errno));
  std::string out = resolved;
  std::free(resolved);
  return out;
}

Result<std::string> ReadLink(const std::string& path) {
  if (hasNul(path)) return Fail(PathError("readlink", path, EINVAL));
  std::string out(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), out.data(), out.size());
    if (n < 0) return Fail(PathError("readlink", path, errno));
    if (static_cast<std::size_t>(n) < out.size()) {
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
    out.resize(out.size() * 2);  // may have been cut: try again with more room
  }
}

Result<std::string> ReadFile(const std::string& path) {
  if (hasNul(path)) return Fail(PathError("open", path, EINVAL));
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(PathError("open", path, errno));
  std::string data;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

Result<LimitedRead> ReadLimited(const std::string& path, std::int64_t limit, ReadOptions options) {
  if (hasNul(path)) return Fail(PathError("open", path, EINVAL));
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (!options.follow_links) flags |= O_NOFOLLOW;
  Fd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) return Fail(PathError("open", path, errno));
  const std::size_t cap = limit < 0 ? 0 : static_cast<std::size_t>(limit);
  struct stat st {};
  std::size_t hint = 0;
  if (::fstat(fd.get(), &st) == 0) {
    if (options.regular_only && !S_ISREG(st.st_mode)) {
      return Fail(Error("open " + path + ": not a regular file", EINVAL));
    }
    if (S_ISREG(st.st_mode) && st.st_size > 0) hint = static_cast<std::size_t>(st.st_size);
  } else if (options.regular_only) {
    return Fail(PathError("stat", path, errno));
  }
  LimitedRead result;
  if (S_ISREG(st.st_mode) && hint > cap) {
    result.too_big = true;
    return result;
  }
  std::string& out = result.data;
  // One byte more than the limit tells a file that is too big from one that fits exactly.
  out.resize(std::min(hint, cap) + 1);
  std::size_t len = 0;
  while (true) {
    if (len == out.size()) {
      if (len > cap) break;
      out.resize(std::min(std::max<std::size_t>(len * 2, 64 * 1024), cap + 1));
    }
    ssize_t n = ::read(fd.get(), out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  if (len > cap) {
    result.too_big = true;
    out.clear();
    out.shrink_to_fit();
    return result;
  }
  out.resize(len);
  return result;
}

Status ReplaceFile(const std::string& target, std::string_view data, FileMode mode,
                   const ReplaceFaultHook& fault) {
  if (hasNul(target)) return Fail(PathError("open", target, EINVAL).WithKind(kReplaceCreate));
  const std::string dir = dirOf(target);
  std::string tmp;
  int raw_fd = -1;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp = joinName(dir, ".orvel-" + std::to_string(randomNumber()));
    int err = injected(fault, kReplaceCreate);
    if (err == 0) {
      // 0600 until the final mode is set: a secret is never readable by others on the way.
      raw_fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (raw_fd >= 0) break;
      err = errno;
    }
    if (err != EEXIST) return Fail(PathError("open", tmp, err).WithKind(kReplaceCreate));
  }
  if (raw_fd < 0) return Fail(PathError("open", tmp, EEXIST).WithKind(kReplaceCreate));
  Fd fd(raw_fd);

  auto fail = [&](std::string_view step, Error cause) -> Status {
    ::close(fd.Release());
    ::unlink(tmp.c_str());
    return Fail(std::move(cause).WithKind(step));
  };
  // fchmod on the open file: the name could be replaced between a close and a chmod. Unlike
  // the mode given to open, it is not reduced by the umask.
  if (int err = injected(fault, kReplaceChmod); err || ::fchmod(fd.get(), mode) != 0) {
    return fail(kReplaceChmod, PathError("chmod", tmp, err ? err : errno));
  }
  // Someone else's file (we run as root, or it belongs to a shared group) stays theirs. Giving
  // it away may be refused; the file is then ours, which is all an ordinary user can do.
  if (struct stat old{}, now{}; ::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
                                ::fstat(fd.get(), &now) == 0 &&
                                (old.st_uid != now.st_uid || old.st_gid != now.st_gid)) {
    if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
      (void)::fchown(fd.get(), static_cast<uid_t>(-1), old.st_gid);
    }
    // Changing the owner may clear set-id bits.
    (void)::fchmod(fd.get(), mode);
  }
  // The step runs once even without data, so an empty file has a write step to fail too.
  for (std::size_t done = 0;;) {
    int err = injected(fault, kReplaceWrite);
    if (err == 0) {
      if (done == data.size()) break;
      const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
      if (n >= 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      err = errno;
    }
    if (err == EINTR) continue;
    return fail(kReplaceWrite, PathError("write", tmp, err));
  }
  if (int err = injected(fault, kReplaceSync); err || ::fsync(fd.get()) != 0) {
    return fail(kReplaceSync, PathError("sync", tmp, err ? err : errno));
  }
  {
    int err = injected(fault, kReplaceClose);
    int rc = ::close(fd.Release());  // closed even when close reports an error
    if (err || rc != 0) {
      err = err ? err : errno;
      ::unlink(tmp.c_str());
      return Fail(PathError("close", tmp, err).WithKind(kReplaceClose));
    }
  }
  if (int err = injected(fault, kReplaceRename);
      err || ::rename(tmp.c_str(), target.c_str()) != 0) {
    err = err ? err : errno;
    ::unlink(tmp.c_str());
    return Fail(Error(fmt::format("rename {} {}: {}", tmp, target, ErrnoText(err)), err)
                    .WithKind(kReplaceRename));
  }
  // The rename lives in the directory, not in the file: until the directory is on disk a
  // crash can bring back the old file, or no file at all, after we reported success. A failure
  // here is not reported: the data is written and the rename done, there is nothing to undo.
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) (void)::fsync(dir_fd.get());
  return Ok();
}

Status MakeDirs(const std::string& path, FileMode mode) {
  if (hasNul(path)) return Fail(PathError("mkdir", path, EINVAL));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  std::string parent = dirOf(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto made = MakeDirs(parent, mode); !made) return made;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // Someone else may have created it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, err));
  }
  return Ok();
}

Result<std::vector<DirEntry>> ListDir(const std::string& path) {
  if (hasNul(path)) return Fail(PathError("open", path, EINVAL));
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return Fail(PathError("open", path, errno));
  std::vector<DirEntry> entries;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    FileType type = e->d_type == DT_REG   ? FileType::kRegular
                    : e->d_type == DT_DIR ? FileType::kDirectory
                    : e->d_type == DT_LNK ? FileType::kSymlink
                                          : FileType::kOther;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = typeOf(st.st_mode);
      }
    }
    entries.push_back({std::string(name), type});
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(PathError("readdirent", path, err));
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Status RemoveFile(const std::string& path) {
  if (hasNul(path)) return Fail(PathError("remove", path, EINVAL));
  if (::unlink(path.c_str()) != 0) return Fail(PathError("remove", path, errno));
  return Ok();
}

Status Remove(const std::string& path) {
  if (hasNul(path)) return Fail(PathError("remove", path, EINVAL));
  if (::unlink(path.c_str()) == 0) return Ok();
  int unlink_err = errno;
  if (::rmdir(path.c_str()) == 0) return Ok();
  // rmdir of a file says ENOTDIR, which tells that unlink's error is the real one.
  int err = errno == ENOTDIR ? unlink_err : errno;
  return Fail(PathError("remove", path, err));
}

}  // namespace orvel::platform
