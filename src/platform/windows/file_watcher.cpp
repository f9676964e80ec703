#include "platform/file_watcher.h"

#include <windows.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/windows/win_text.h"

namespace orvel::platform {
namespace {

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_ATTRIBUTES |
                          FILE_NOTIFY_CHANGE_SECURITY;

// One watched directory: its handle and the change read in flight.
struct DirWatch {
  std::string dir;
  bool recursive = false;
  HANDLE handle = INVALID_HANDLE_VALUE;
  OVERLAPPED overlapped{};
  alignas(DWORD) char buffer[64 * 1024];
  std::string pending_old;  // the old name of a rename whose new name is in the next record
};

bool isDir(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(win::Widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool startRead(DirWatch& w) {
  ResetEvent(w.overlapped.hEvent);
  return ReadDirectoryChangesW(w.handle, w.buffer, sizeof w.buffer, w.recursive, kFilter, nullptr,
                               &w.overlapped, nullptr);
}

void closeWatch(DirWatch& w) {
  CancelIoEx(w.handle, &w.overlapped);
  DWORD ignored = 0;
  GetOverlappedResult(w.handle, &w.overlapped, &ignored, TRUE);  // the buffer is ours again
  CloseHandle(w.handle);
  CloseHandle(w.overlapped.hEvent);
}

}  // namespace

// ReadDirectoryChangesW watches a whole tree with one handle, so a recursive watch needs no
// per-directory bookkeeping. A change to the set of watches wakes the delivery thread, which
// owns every handle.
struct FileWatcher::Impl {
  Callback callback;
  HANDLE wake = nullptr;  // set when the watches changed or the watcher stops
  std::thread thread;
  std::mutex mu;
  std::vector<std::unique_ptr<DirWatch>> added;  // guarded by mu: to be started by the thread
  std::vector<std::string> removed;              // guarded by mu
  std::atomic<bool> stopping{false};

  void Run() {
    std::map<std::string, std::unique_ptr<DirWatch>> watches;
    for (;;) {
      std::vector<HANDLE> events = {wake};
      std::vector<DirWatch*> order;
      for (auto& [dir, w] : watches) {
        if (events.size() == MAXIMUM_WAIT_OBJECTS) break;
        events.push_back(w->overlapped.hEvent);
        order.push_back(w.get());
      }
      const DWORD rc =
          WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, INFINITE);
      if (stopping) break;
      if (rc == WAIT_OBJECT_0) {
        std::lock_guard lock(mu);
        for (const std::string& dir : removed) {
          if (auto it = watches.find(dir); it != watches.end()) {
            closeWatch(*it->second);
            watches.erase(it);
          }
        }
        removed.clear();
        for (auto& w : added) {
          if (auto it = watches.find(w->dir); it != watches.end()) {
            closeWatch(*it->second);
            watches.erase(it);
          }
          watches.emplace(w->dir, std::move(w));  // its first read is in flight (see Watch)
        }
        added.clear();
        continue;
      }
      if (rc < WAIT_OBJECT_0 + 1 || rc >= WAIT_OBJECT_0 + events.size()) continue;
      DirWatch& w = *order[rc - WAIT_OBJECT_0 - 1];
      DWORD bytes = 0;
      const bool ok = GetOverlappedResult(w.handle, &w.overlapped, &bytes, FALSE);
      // A read ends with the thread that started it: Watch's first read, when its caller's
      // thread is gone. Start it again from here.
      if (!ok && GetLastError() == ERROR_OPERATION_ABORTED && startRead(w)) continue;
      if (!ok) {
        // The directory went away (or its volume): report it and forget the watch.
        callback({.kind = FileEvent::Kind::kRemoved, .path = w.dir, .is_dir = true});
        closeWatch(w);
        watches.erase(w.dir);
        continue;
      }
      if (bytes == 0) {
        callback({.kind = FileEvent::Kind::kOverflow});
      } else {
        deliver(w, bytes);
      }
      if (!startRead(w)) {
        callback({.kind = FileEvent::Kind::kRemoved, .path = w.dir, .is_dir = true});
        closeWatch(w);
        watches.erase(w.dir);
      }
    }
    for (auto& [dir, w] : watches) closeWatch(*w);
    std::lock_guard lock(mu);
    for (auto& w : added) closeWatch(*w);  // their reads are in flight too
    added.clear();
  }

  void deliver(DirWatch& w, DWORD bytes) {
    for (DWORD offset = 0; offset < bytes;) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(w.buffer + offset);
      std::wstring name(info->FileName, info->FileNameLength / sizeof(wchar_t));
      const std::string path = w.dir + "\\" + win::Narrow(name);
      switch (info->Action) {
        case FILE_ACTION_ADDED:
          callback({.kind = FileEvent::Kind::kCreated, .path = path, .is_dir = isDir(path)});
          break;
        case FILE_ACTION_REMOVED:
          callback({.kind = FileEvent::Kind::kRemoved, .path = path});
          break;
        case FILE_ACTION_MODIFIED:
          // Directories report a change of their entries as a modification: no news.
          if (!isDir(path)) callback({.kind = FileEvent::Kind::kModified, .path = path});
          break;
        case FILE_ACTION_RENAMED_OLD_NAME:
          w.pending_old = path;
          break;
        case FILE_ACTION_RENAMED_NEW_NAME:
          if (w.pending_old.empty()) {
            callback({.kind = FileEvent::Kind::kCreated, .path = path, .is_dir = isDir(path)});
          } else {
            callback({.kind = FileEvent::Kind::kRenamed,
                      .path = path,
                      .old_path = std::move(w.pending_old),
                      .is_dir = isDir(path)});
            w.pending_old.clear();
          }
          break;
      }
      if (info->NextEntryOffset == 0) break;
      offset += info->NextEntryOffset;
    }
  }
};

Result<std::unique_ptr<FileWatcher>> FileWatcher::Start(Callback callback) {
  auto impl = std::make_unique<Impl>();
  impl->callback = std::move(callback);
  impl->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (impl->wake == nullptr) return Fail(win::SysError("watch", GetLastError()));
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->Run(); });
  return std::unique_ptr<FileWatcher>(new FileWatcher(std::move(impl)));
}

FileWatcher::FileWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FileWatcher::~FileWatcher() {
  impl_->stopping = true;
  SetEvent(impl_->wake);
  impl_->thread.join();
  CloseHandle(impl_->wake);
}

Status FileWatcher::Watch(const std::string& dir, bool recursive) {
  auto w = std::make_unique<DirWatch>();
  w->dir = dir;
  w->recursive = recursive;
  w->handle =
      CreateFileW(win::Widen(dir).c_str(), FILE_LIST_DIRECTORY,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (w->handle == INVALID_HANDLE_VALUE) return Fail(win::PathError("watch", dir, GetLastError()));
  w->overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The first read starts here, so that a change made once Watch returns is reported; the
  // delivery thread takes the watch over (it must not wait for that thread: the callback may
  // be what calls Watch).
  if (!startRead(*w)) {
    const DWORD code = GetLastError();
    CloseHandle(w->handle);
    CloseHandle(w->overlapped.hEvent);
    return Fail(win::PathError("watch", dir, code));
  }
  {
    std::lock_guard lock(impl_->mu);
    impl_->added.push_back(std::move(w));
  }
  SetEvent(impl_->wake);
  return Ok();
}

void FileWatcher::Unwatch(const std::string& dir) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->removed.push_back(dir);
  }
  SetEvent(impl_->wake);
}

}  // namespace orvel::platform
