// Putting a program file in place: a new file that no one else can have prepared, and the
// renames and links that swap it in. Self-update stages a download with these, so a local user
// who can write the program's directory cannot slip their own file in between the check of the
// download and its use.
//
// Errors name the system call and the path ("open /x/orvel.new: file exists") and keep the
// errno. Thread safety: a NewFile is used by one thread; the free functions by any.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/files.h"

namespace orvel::platform {

// A regular file created by this call, open for writing. Closed (not removed) when destroyed.
class NewFile {
 public:
  // Fails when anything exists at `path`, a symbolic link included (which is never followed).
  // The file gets exactly `mode`, whatever the umask.
  static Result<std::unique_ptr<NewFile>> Create(const std::string& path, FileMode mode);
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  const std::string& path() const { return path_; }
  Status Write(std::string_view data);
  // Flushes the contents to stable storage.
  Status Sync();
  // Through the open descriptor, so it applies to the file written, whatever the path names now.
  Status SetMode(FileMode mode);
  Status Close();

 private:
  NewFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

// rename(2): replaces `to` in one step. Errors: "rename FROM TO: ...".
Status RenameFile(const std::string& from, const std::string& to);
// A second name for the file at `existing` (not following a final link). Errors: "link ...".
Status HardLink(const std::string& existing, const std::string& link_path);
// Flushes a directory's entries (after a rename or link in it). Errors: "sync DIR: ...".
Status SyncDirectory(const std::string& dir);

}  // namespace orvel::platform
