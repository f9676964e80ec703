// File-system helpers of the file tools: whole-file reads with a size bound, atomic replacement
// of a file, directory creation and listing, and the per-path writer locks.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.h"

namespace orvel::tools {

// Serialises the writers of one path text. Differently spelled paths of one file get different
// locks; entries are created on first use and kept for the life of the table.
// Thread safety: all methods may be called from any thread.
class FileMutex {
 public:
  void Lock(const std::string& path);
  // Releases the lock of `path`; a path that was never locked is ignored.
  void Unlock(const std::string& path);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<std::mutex>> locks_;  // guarded by mu_
};

// The daemon-wide table shared by write_file and str_replace.
FileMutex& fileLocks();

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

// Test seam for atomicWriteFile: called before each step ("create", "write", "sync", "chmod",
// "close", "rename"); a non-zero return fails that step with that errno.
using WriteFaultHook = std::function<int(std::string_view step)>;

// Replaces `target` with `data` so that a reader sees the old or the new file, never a part:
// writes a new ".orvel-<digits>" file in the target's directory, flushes it to stable storage,
// gives it `perm` and renames it over the target. On failure the temporary file is removed and
// the target is untouched. Errors: "create temp file: %w", "write temp file: %w",
// "sync temp file: %w", "chmod temp file: %w", "close temp file: %w",
// "rename temp to target: %w".
Status atomicWriteFile(const std::string& target, std::string_view data, mode_t perm,
                       const WriteFaultHook& fault = nullptr);

// Reads a whole file, refusing to hold more than `limit` bytes: sets *too_big (and returns an
// empty text) when more follows. Opening never blocks (a FIFO without a writer reads empty).
// Errors: "open %s: ...", "read %s: ...".
Result<std::string> readFileLimited(const std::string& path, std::int64_t limit, bool* too_big);

// Creates `path` and its missing parents with `perm`; an existing directory is fine.
// Errors: "mkdir %s: ..." (ENOTDIR when a component is a file).
Status mkdirAll(const std::string& path, mode_t perm);

struct DirEntry {
  std::string name;
  bool is_dir = false;  // the entry itself; a link to a directory is not one
};

// The entries of a directory except "." and "..", sorted by name. Errors: "open %s: ...".
Result<std::vector<DirEntry>> readDirSorted(const std::string& path);

}  // namespace orvel::tools
