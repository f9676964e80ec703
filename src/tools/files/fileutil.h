// File-system helpers of the file tools: atomic replacement of a file with the tools' error
// texts, and the per-path writer locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "platform/files.h"

namespace orvel::tools {

// Serialises the writers of one path text. Differently spelled paths of one file get different
// locks. An entry lives while someone holds or waits for its lock, so the table stays as small
// as the number of paths being written at once.
// Thread safety: all methods may be called from any thread.
class FileMutex {
 public:
  void Lock(const std::string& path);
  // Releases the lock of `path`, which the caller holds; a path without an entry is ignored.
  void Unlock(const std::string& path);

  // The number of paths held or waited for. For tests.
  std::size_t Size();

 private:
  struct Entry {
    std::mutex mu;
    int users = 0;  // holders and waiters; guarded by FileMutex::mu_
  };
  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Entry>> locks_;  // guarded by mu_
};

// The daemon-wide table shared by write_file and str_replace.
FileMutex& FileLocks();

// Holds the lock of one path for its lifetime.
class FileLockGuard {
 public:
  FileLockGuard(FileMutex& table, std::string path) : table_(table), path_(std::move(path)) {
    table_.Lock(path_);
  }
  ~FileLockGuard() { table_.Unlock(path_); }
  FileLockGuard(const FileLockGuard&) = delete;
  FileLockGuard& operator=(const FileLockGuard&) = delete;

 private:
  FileMutex& table_;
  std::string path_;
};

// What RemoveStaleTempFiles looks at.
struct StaleTempSweep {
  int depth = 0;  // subfolder levels below the folder searched too (skipDirs and links never)
  std::size_t max_dirs = 10000;  // folders visited at most: a huge tree costs a bounded time
  std::chrono::system_clock::duration age = std::chrono::hours(24);  // files older than this
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

// Removes the temporary files that an atomic write interrupted by a crash or kill -9 left
// behind: regular files named exactly ".orvel-" followed by digits, last modified more than
// `age` before `now`, in `dir` and its subfolders down to `depth`. Files of any other name are
// never touched, nor are fresh ones (a write may be under way). Gives the paths removed;
// folders or files it cannot read are passed over.
std::vector<std::string> RemoveStaleTempFiles(const std::string& dir, const StaleTempSweep& sweep);

// Test seam for AtomicWriteFile: called before each step ("create", "chmod", "write", "sync",
// "close", "rename"); a non-zero return fails that step with that errno.
using WriteFaultHook = platform::ReplaceFaultHook;

// Replaces `target` with `data` through platform::ReplaceFile (temporary ".orvel-<digits>"
// file beside it, exact `perm`, flushed file and directory). On failure the temporary file is
// removed and the target is untouched. Errors: "create temp file: %w", "write temp file: %w",
// "sync temp file: %w", "chmod temp file: %w", "close temp file: %w",
// "rename temp to target: %w".
Status AtomicWriteFile(const std::string& target, std::string_view data, platform::FileMode perm,
                       const WriteFaultHook& fault = nullptr);

}  // namespace orvel::tools
