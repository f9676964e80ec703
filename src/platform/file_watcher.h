// Changes inside directories, as the kernel reports them (inotify on Linux), delivered to a
// callback on a thread the watcher owns. Meant for folders a user edits by hand (skills, for
// example): consumers treat events as hints and re-read what they care about, so an event may
// come twice, and after kOverflow everything must be re-read.
// Thread safety: Watch may be called from any thread, the callback included. Callbacks run one
// at a time on the watcher's thread. The watcher must not be destroyed on that thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/result.h"

namespace orvel::platform {

struct FileEvent {
  enum class Kind {
    // A file or directory appeared: created, or moved in from outside the watched directories.
    kCreated,
    // A file opened for writing was closed: its new content is complete.
    kModified,
    // A file or directory went away: deleted, or moved out of the watched directories. Also
    // reported for a watched directory itself when it is deleted or moved; its watch ends.
    kRemoved,
    // Moved from old_path to path, both inside the watched directories.
    kRenamed,
    // The kernel dropped events: re-read everything. path is empty.
    kOverflow,
    // Permissions, owner or times of an entry (or of the watched directory) changed.
    kAttributes,
  };
  Kind kind;
  // The watched directory as passed to Watch, joined with the entry's relative path.
  std::string path;
  std::string old_path;  // kRenamed only
  bool is_dir = false;
};

class FileWatcher {
 public:
  using Callback = std::function<void(const FileEvent&)>;

  // Starts the delivery thread; nothing is watched yet.
  static Result<std::unique_ptr<FileWatcher>> Start(Callback callback);

  // Stops the delivery thread: once it returns, the callback is not running and never runs
  // again. Requires: not called on the delivery thread (from the callback).
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Reports changes to the entries of dir. With recursive, every subdirectory is watched too,
  // including those created or moved in later (entries already inside such a new directory
  // are reported as kCreated, since they may predate its watch). Symbolic links are not
  // followed below dir. Fails with "watch DIR: <text>"; a full kernel watch table reads "watch
  // DIR: too many watches (raise fs.inotify.max_user_watches)".
  Status Watch(const std::string& dir, bool recursive);

  // Stops reporting changes of dir (as passed to Watch) and below it; a directory that is not
  // watched is no error. Events already read from the kernel may still be delivered.
  void Unwatch(const std::string& dir);

  struct Impl;

 private:
  explicit FileWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvel::platform
