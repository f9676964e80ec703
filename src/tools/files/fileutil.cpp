#include "tools/files/fileutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "workspace/path.h"

namespace orvel::tools {

void FileMutex::Lock(const std::string& path) {
  std::mutex* m;
  {
    std::lock_guard lock(mu_);
    auto& slot = locks_[path];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  m->lock();
}

void FileMutex::Unlock(const std::string& path) {
  std::mutex* m = nullptr;
  {
    std::lock_guard lock(mu_);
    auto it = locks_.find(path);
    if (it != locks_.end()) m = it->second.get();
  }
  if (m) m->unlock();
}

FileMutex& fileLocks() {
  static FileMutex table;
  return table;
}

namespace {

std::uint32_t randomNumber() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint32_t>(gen());
}

int injected(const WriteFaultHook& fault, std::string_view step) { return fault ? fault(step) : 0; }

}  // namespace

Status atomicWriteFile(const std::string& target, std::string_view data, mode_t perm,
                       const WriteFaultHook& fault) {
  std::string dir = workspace::DirName(target);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp = workspace::JoinPath(dir, ".orvel-" + std::to_string(randomNumber()));
    int err = injected(fault, "create");
    if (err == 0) {
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) break;
      err = errno;
    }
    if (err != EEXIST) return Fail(Wrap("create temp file", PathError("open", tmp, err)));
  }
  if (fd < 0) return Fail(Wrap("create temp file", PathError("open", tmp, EEXIST)));

  auto fail = [&](std::string_view context, Error cause) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(Wrap(context, std::move(cause)));
  };

  std::size_t done = 0;
  while (done < data.size()) {
    int err = injected(fault, "write");
    ssize_t n = err ? -1 : ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (!err) err = errno;
      if (err == EINTR) continue;
      return fail("write temp file", PathError("write", tmp, err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (data.empty()) {
    if (int err = injected(fault, "write"))
      return fail("write temp file", PathError("write", tmp, err));
  }
  if (int err = injected(fault, "sync"); err || ::fsync(fd) != 0) {
    return fail("sync temp file", PathError("sync", tmp, err ? err : errno));
  }
  // fchmod on the open file: the name could be replaced between a close and a chmod.
  if (int err = injected(fault, "chmod"); err || ::fchmod(fd, perm) != 0) {
    return fail("chmod temp file", PathError("chmod", tmp, err ? err : errno));
  }
  {
    int err = injected(fault, "close");
    int rc = ::close(fd);
    fd = -1;  // closed even when close reports an error
    if (err || rc != 0) return fail("close temp file", PathError("close", tmp, err ? err : errno));
  }
  if (int err = injected(fault, "rename"); err || ::rename(tmp.c_str(), target.c_str()) != 0) {
    return fail("rename temp to target",
                Error(fmt::format("rename {} {}: {}", tmp, target, ErrnoText(err ? err : errno)),
                      err ? err : errno));
  }
  return Ok();
}

Result<std::string> readFileLimited(const std::string& path, std::int64_t limit, bool* too_big) {
  *too_big = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::size_t cap = limit < 0 ? 0 : static_cast<std::size_t>(limit);
  struct stat st;
  std::size_t hint = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    hint = static_cast<std::size_t>(st.st_size);
  }
  std::string out;
  // One byte more than the limit tells a file that is too big from one that fits exactly.
  out.resize(std::min(hint, cap) + 1);
  std::size_t len = 0;
  while (true) {
    if (len == out.size()) {
      if (len > cap) break;
      out.resize(std::min(std::max<std::size_t>(len * 2, 64 * 1024), cap + 1));
    }
    ssize_t n = ::read(fd, out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (len > cap) {
    *too_big = true;
    return std::string();
  }
  out.resize(len);
  return out;
}

Status mkdirAll(const std::string& path, mode_t perm) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  std::string parent = workspace::DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto s = mkdirAll(parent, perm); !s) return s;
  }
  if (::mkdir(path.c_str(), perm) != 0) {
    int err = errno;
    // Someone else may have created it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, err));
  }
  return Ok();
}

Result<std::vector<DirEntry>> readDirSorted(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return Fail(PathError("open", path, errno));
  std::vector<DirEntry> entries;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir =
          ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), is_dir});
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(PathError("readdirent", path, err));
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace orvel::tools
