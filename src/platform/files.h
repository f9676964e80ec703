// Files and directories: atomic replacement, bounded reads, listings that do not follow links,
// file information, directory creation and removal.
//
// Errors name the system call and the path ("open /x/y: no such file or directory") and keep
// the errno, so Error::IsNotFound works on them. A path containing a NUL byte is refused with
// EINVAL before any system call, which would otherwise cut it short.
// Thread safety: free functions without shared state; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

// <windows.h> makes ReplaceFile a macro for its own function; ours keeps its name in every file
// that sees both.
#ifdef ReplaceFile
#undef ReplaceFile
#endif

namespace orvel::platform {

// Permission bits in the POSIX octal form (0644); on Windows only the owner's write bit counts.
using FileMode = std::uint32_t;

enum class FileType { kRegular, kDirectory, kSymlink, kOther };

struct FileInfo {
  FileType type = FileType::kOther;
  std::int64_t size = 0;
  FileMode mode = 0;  // permission bits, 07777
  std::chrono::system_clock::time_point mtime;
  std::uint64_t dev = 0;
  std::uint64_t inode = 0;

  bool IsDir() const { return type == FileType::kDirectory; }
};

// Follows a final symbolic link. Errors: "stat PATH: ...".
Result<FileInfo> Stat(const std::string& path);
// Describes a symbolic link itself. Errors: "lstat PATH: ...".
Result<FileInfo> Lstat(const std::string& path);

// The absolute path with every link resolved. Errors: "realpath PATH: ...".
Result<std::string> RealPath(const std::string& path);

// What a symbolic link holds, as written (possibly relative to the link's folder).
// Errors: "readlink PATH: ..." (EINVAL when PATH is not a link).
Result<std::string> ReadLink(const std::string& path);

// The whole file. Errors: "open PATH: ...", "read PATH: ...".
Result<std::string> ReadFile(const std::string& path);

struct ReadOptions {
  bool follow_links = true;   // false: a symbolic link fails to open (ELOOP)
  bool regular_only = false;  // true: anything but a regular file fails ("open PATH: not a
                              // regular file", EINVAL)
};

struct LimitedRead {
  std::string data;      // empty when too_big
  bool too_big = false;  // the file holds more than the limit
};

// Reads a whole file but never holds more than `limit` bytes: a device without end or a file
// that keeps growing stops one byte past the limit and is reported too big. Opening never
// blocks, so a FIFO without a writer reads empty. Errors: "open PATH: ...", "read PATH: ...".
Result<LimitedRead> ReadLimited(const std::string& path, std::int64_t limit,
                                ReadOptions options = {});

// Error kinds of ReplaceFile, naming the step that failed; the message is "open TEMP: ...",
// "chmod TEMP: ...", "write TEMP: ...", "sync TEMP: ...", "close TEMP: ..." or
// "rename TEMP TARGET: ...", TEMP being the temporary file.
inline constexpr std::string_view kReplaceCreate = "create";
inline constexpr std::string_view kReplaceChmod = "chmod";
inline constexpr std::string_view kReplaceWrite = "write";
inline constexpr std::string_view kReplaceSync = "sync";
inline constexpr std::string_view kReplaceClose = "close";
inline constexpr std::string_view kReplaceRename = "rename";

// Test seam: called with the kind of each step before it runs; a non-zero errno fails it.
using ReplaceFaultHook = std::function<int(std::string_view step)>;

// Replaces `target` with `data` so that readers, and the disk after a crash, see the old file
// or the new one, never a part: writes a new ".orvel-<digits>" file in the target's directory
// with exactly `mode` (the umask does not apply), flushes it to stable storage, renames it over
// the target and flushes the directory. A symbolic link at `target` is itself replaced. The new
// file keeps the owner and group of the file it replaces where we may give it them (root, or a
// group we belong to); otherwise it is ours. On failure the temporary file is removed and the
// target is untouched.
Status ReplaceFile(const std::string& target, std::string_view data, FileMode mode,
                   const ReplaceFaultHook& fault = nullptr);

// Creates `path` and its missing parents with `mode` (reduced by the umask); an existing
// directory is left as it is. Errors: "mkdir PATH: ..." (ENOTDIR when a component is a file).
Status MakeDirs(const std::string& path, FileMode mode);

struct DirEntry {
  std::string name;
  FileType type = FileType::kOther;  // of the entry itself: a link to a directory is a kSymlink
};

// The entries of a directory except "." and "..", sorted by name.
// Errors: "open PATH: ...", "readdirent PATH: ...".
Result<std::vector<DirEntry>> ListDir(const std::string& path);

// Removes a file or a link. Errors: "remove PATH: ...".
Status RemoveFile(const std::string& path);
// Removes a file, a link or an empty directory. Errors: "remove PATH: ...".
Status Remove(const std::string& path);

}  // namespace orvel::platform
