#include "platform/file_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace orvel::platform {
namespace {

constexpr uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Room for many events per read; an event is at most sizeof(inotify_event) + NAME_MAX + 1.
constexpr size_t kBufferSize = 64 << 10;

// How long the first half of a rename waits for its second half after the queue ran dry.
constexpr int kRenameGraceMs = 10;

Error watchError(const std::string& dir, int err) {
  if (err == ENOSPC) {
    return Error(fmt::format("watch {}: too many watches (raise fs.inotify.max_user_watches)", dir),
                 err);
  }
  return PathError("watch", dir, err);
}

bool isUnder(const std::string& path, const std::string& dir) {
  return path == dir || (path.starts_with(dir) && path[dir.size()] == '/');
}

}  // namespace

struct FileWatcher::Impl {
  struct Dir {
    std::string path;
    bool recursive = false;
    bool root = false;  // passed to Watch, rather than found below a watched directory
  };
  // The first half of a rename, waiting for its second half (same cookie).
  struct MovedFrom {
    uint32_t cookie;
    std::string path;
    bool is_dir;
    bool from_recursive;  // its subdirectories are watched
  };

  int inotify_fd = -1;
  int wake_read_fd = -1;
  int wake_write_fd = -1;
  Callback callback;
  std::thread thread;
  std::atomic<bool> stopping{false};  // a stop cuts a long batch of events short

  std::mutex mu;
  std::unordered_map<int, Dir> dirs;    // by watch descriptor; guarded by mu
  std::optional<MovedFrom> moved_from;  // guarded by mu

  ~Impl() {
    for (int fd : {inotify_fd, wake_read_fd, wake_write_fd}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Watches dir and, when recursive, every directory below it; entries found below are
  // reported to found when it is given. Only a failure on dir itself, or a full watch table,
  // is an error: a subdirectory may vanish or be unreadable while we walk.
  Status addTreeLocked(const std::string& dir, bool recursive, bool root,
                       std::vector<FileEvent>* found) {
    const int wd = ::inotify_add_watch(inotify_fd, dir.c_str(), kMask);
    if (wd < 0) return Fail(watchError(dir, errno));
    Dir& entry = dirs[wd];
    entry.path = dir;
    entry.recursive = entry.recursive || recursive;
    entry.root = entry.root || root;
    if (!recursive) return Ok();

    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      const std::string child = dir + "/" + it->path().filename().string();
      std::error_code type_ec;
      const bool is_dir = it->symlink_status(type_ec).type() == fs::file_type::directory;
      if (found != nullptr) found->push_back({FileEvent::Kind::kCreated, child, "", is_dir});
      if (!is_dir) continue;
      if (auto st = addTreeLocked(child, true, false, found);
          !st && st.error().sys_errno() == ENOSPC) {
        return st;
      }
    }
    return Ok();
  }

  void forgetTreeLocked(const std::string& dir) {
    for (auto it = dirs.begin(); it != dirs.end();) {
      if (isUnder(it->second.path, dir) && !it->second.root) {
        ::inotify_rm_watch(inotify_fd, it->first);
        it = dirs.erase(it);
      } else {
        ++it;
      }
    }
  }

  void renameTreeLocked(const std::string& from, const std::string& to) {
    for (auto& [wd, dir] : dirs) {
      if (isUnder(dir.path, from)) dir.path = to + dir.path.substr(from.size());
    }
  }

  // A rename whose second half never came: the entry left the watched directories.
  void flushMovedFromLocked(std::vector<FileEvent>& out) {
    if (!moved_from) return;
    out.push_back({FileEvent::Kind::kRemoved, moved_from->path, "", moved_from->is_dir});
    if (moved_from->is_dir) forgetTreeLocked(moved_from->path);
    moved_from.reset();
  }

  void translateLocked(const char* buf, size_t len, std::vector<FileEvent>& out) {
    for (size_t off = 0; off + sizeof(inotify_event) <= len;) {
      inotify_event ev;
      std::memcpy(&ev, buf + off, sizeof ev);
      const char* name = buf + off + sizeof(inotify_event);
      off += sizeof(inotify_event) + ev.len;
      translateOneLocked(ev, ev.len > 0 ? std::string(name) : std::string(), out);
    }
  }

  void translateOneLocked(const inotify_event& ev, const std::string& name,
                          std::vector<FileEvent>& out) {
    if (ev.mask & IN_Q_OVERFLOW) {
      flushMovedFromLocked(out);
      out.push_back({FileEvent::Kind::kOverflow, "", "", false});
      // Directories created while events were lost have no watch yet.
      std::vector<Dir> roots;
      for (const auto& [wd, dir] : dirs) {
        if (dir.root && dir.recursive) roots.push_back(dir);
      }
      for (const auto& root : roots) (void)addTreeLocked(root.path, true, true, nullptr);
      return;
    }
    if (ev.mask & IN_IGNORED) {
      dirs.erase(ev.wd);
      return;
    }
    auto it = dirs.find(ev.wd);
    if (it == dirs.end()) return;  // a watch we already dropped
    const Dir dir = it->second;
    const std::string path = name.empty() ? dir.path : dir.path + "/" + name;
    const bool is_dir = (ev.mask & IN_ISDIR) != 0;

    if (!(ev.mask & IN_MOVED_TO)) flushMovedFromLocked(out);
    if (ev.mask & IN_CREATE) {
      out.push_back({FileEvent::Kind::kCreated, path, "", is_dir});
      if (is_dir && dir.recursive) (void)addTreeLocked(path, true, false, &out);
    } else if (ev.mask & IN_CLOSE_WRITE) {
      out.push_back({FileEvent::Kind::kModified, path, "", false});
    } else if (ev.mask & IN_DELETE) {
      out.push_back({FileEvent::Kind::kRemoved, path, "", is_dir});
    } else if (ev.mask & IN_MOVED_FROM) {
      moved_from = MovedFrom{ev.cookie, path, is_dir, dir.recursive};
    } else if (ev.mask & IN_MOVED_TO) {
      if (moved_from && moved_from->cookie == ev.cookie) {
        out.push_back({FileEvent::Kind::kRenamed, path, moved_from->path, is_dir});
        if (is_dir) renameTreeLocked(moved_from->path, path);
        // Moved below a recursive watch from one that was not: watch what it holds now.
        if (is_dir && dir.recursive && !moved_from->from_recursive) {
          (void)addTreeLocked(path, true, false, nullptr);
        }
        moved_from.reset();
      } else {
        flushMovedFromLocked(out);
        out.push_back({FileEvent::Kind::kCreated, path, "", is_dir});
        if (is_dir && dir.recursive) (void)addTreeLocked(path, true, false, &out);
      }
    } else if (ev.mask & IN_ATTRIB) {
      out.push_back({FileEvent::Kind::kAttributes, path, "", is_dir});
    } else if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      // Below a watched directory the parent reports this; a watched directory has no parent
      // watching it.
      if (!dir.root) return;
      out.push_back({FileEvent::Kind::kRemoved, dir.path, "", true});
      forgetTreeLocked(dir.path);
      ::inotify_rm_watch(inotify_fd, ev.wd);
      dirs.erase(ev.wd);
    }
  }

  void run() {
    std::vector<char> buf(kBufferSize);
    pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake_read_fd, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      std::vector<FileEvent> events;
      {
        std::lock_guard lock(mu);
        // The kernel queues the two halves of a rename one after the other, so a read can
        // fall between them. With a first half pending we read on, giving the second a moment
        // to arrive; when none comes, the entry left the watched directories.
        for (bool first = true;; first = false) {
          const ssize_t n = ::read(inotify_fd, buf.data(), buf.size());
          if (n < 0 && errno == EINTR) continue;
          if (n > 0) {
            translateLocked(buf.data(), static_cast<size_t>(n), events);
            if (!moved_from) break;
            continue;
          }
          if (!first && errno == EAGAIN) {
            pollfd more = {inotify_fd, POLLIN, 0};
            if (::poll(&more, 1, kRenameGraceMs) > 0) continue;
          }
          flushMovedFromLocked(events);
          break;
        }
      }
      for (const auto& event : events) {
        if (stopping.load()) return;
        callback(event);
      }
    }
  }
};

Result<std::unique_ptr<FileWatcher>> FileWatcher::Start(Callback callback) {
  auto impl = std::make_unique<Impl>();
  impl->callback = std::move(callback);
  impl->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inotify_fd < 0) return Fail(SysError("inotify_init1", errno));
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  impl->wake_read_fd = wake[0];
  impl->wake_write_fd = wake[1];
  try {
    impl->thread = std::thread([raw = impl.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return Fail(Wrap("start file watcher", SysError("thread", e.code().value())));
  }
  return std::unique_ptr<FileWatcher>(new FileWatcher(std::move(impl)));
}

FileWatcher::FileWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FileWatcher::~FileWatcher() {
  impl_->stopping.store(true);
  const char stop = 0;
  (void)!::write(impl_->wake_write_fd, &stop, 1);
  impl_->thread.join();
}

Status FileWatcher::Watch(const std::string& dir, bool recursive) {
  std::string clean = dir;
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  std::lock_guard lock(impl_->mu);
  return impl_->addTreeLocked(clean, recursive, true, nullptr);
}

void FileWatcher::Unwatch(const std::string& dir) {
  std::string clean = dir;
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  std::lock_guard lock(impl_->mu);
  bool found = false;
  for (auto it = impl_->dirs.begin(); it != impl_->dirs.end();) {
    if (it->second.root && it->second.path == clean) {
      ::inotify_rm_watch(impl_->inotify_fd, it->first);
      it = impl_->dirs.erase(it);
      found = true;
    } else {
      ++it;
    }
  }
  if (found) impl_->forgetTreeLocked(clean);
}

}  // namespace orvel::platform
