// The file tools: read_file, write_file, str_replace, list_directory, delete_file, glob_files.
//
// Each resolves its path against the shared workspace once per call. Writes replace the file
// atomically and are serialised per resolved path by FileLocks(); reads, listings, deletions and
// globs take no lock.
// Thread safety: executors hold only their settings; Execute may run from many tasks at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tools/registry.h"
#include "workspace/workspace.h"

namespace orvel::tools {

inline constexpr std::int64_t kDefaultMaxFileSize = 10485760;

// Settings of read_file, write_file, list_directory, delete_file and glob_files.
struct FilesystemConfig {
  std::shared_ptr<workspace::SharedWorkspace> workspace;
  std::int64_t max_file_size = kDefaultMaxFileSize;
};

// Settings of str_replace.
struct CodeEditConfig {
  std::shared_ptr<workspace::SharedWorkspace> workspace;
  std::int64_t max_file_size = kDefaultMaxFileSize;
};

// The answer of read_file for a binary file in text mode: three lines, the first naming the
// path as the caller gave it.
std::string BinaryFileNote(std::string_view path);

// {"path", "encoding"}: the file as text, or as base64 with encoding "base64".
class ReadFileExecutor : public ToolExecutor {
 public:
  explicit ReadFileExecutor(FilesystemConfig cfg) : cfg_(std::move(cfg)) {}
  Result<std::string> Execute(const Context& ctx, std::string_view raw_args) override;
  std::string Name() const override { return "read_file"; }
  std::string RequiredCapability() const override { return "files"; }

 private:
  FilesystemConfig cfg_;
};

// {"path", "content", "encoding"}: creates missing parent directories and replaces the file.
class WriteFileExecutor : public ToolExecutor {
 public:
  explicit WriteFileExecutor(FilesystemConfig cfg) : cfg_(std::move(cfg)) {}
  Result<std::string> Execute(const Context& ctx, std::string_view raw_args) override;
  std::string Name() const override { return "write_file"; }
  std::string RequiredCapability() const override { return "files"; }

 private:
  FilesystemConfig cfg_;
};

// {"path", "old_string", "new_string", "replace_all"}: edits the file in place under its lock,
// refusing to write when the file changed on disk since it was read.
class StrReplaceExecutor : public ToolExecutor {
 public:
  explicit StrReplaceExecutor(CodeEditConfig cfg) : cfg_(std::move(cfg)) {}
  Result<std::string> Execute(const Context& ctx, std::string_view raw_args) override;
  std::string Name() const override { return "str_replace"; }
  std::string RequiredCapability() const override { return "code-edit"; }

  // Test seam: runs after the file was read and before it is checked for outside changes.
  void SetBeforeWriteCheck(std::function<void()> hook) { before_write_check_ = std::move(hook); }

 private:
  CodeEditConfig cfg_;
  std::function<void()> before_write_check_;
};

// {"path"}: one "dir|file<TAB>name<TAB>size" line per entry, sorted by name.
class ListDirectoryExecutor : public ToolExecutor {
 public:
  explicit ListDirectoryExecutor(FilesystemConfig cfg) : cfg_(std::move(cfg)) {}
  Result<std::string> Execute(const Context& ctx, std::string_view raw_args) override;
  std::string Name() const override { return "list_directory"; }
  std::string RequiredCapability() const override { return "files"; }

 private:
  FilesystemConfig cfg_;
};

// {"path"}: removes a file or an empty directory.
class DeleteFileExecutor : public ToolExecutor {
 public:
  explicit DeleteFileExecutor(FilesystemConfig cfg) : cfg_(std::move(cfg)) {}
  Result<std::string> Execute(const Context& ctx, std::string_view raw_args) override;
  std::string Name() const override { return "delete_file"; }
  std::string RequiredCapability() const override { return "files"; }

 private:
  FilesystemConfig cfg_;
};

// {"pattern"}: paths below the workspace matching the pattern, one per line, relative to it.
class GlobFilesExecutor : public ToolExecutor {
 public:
  explicit GlobFilesExecutor(FilesystemConfig cfg) : cfg_(std::move(cfg)) {}
  Result<std::string> Execute(const Context& ctx, std::string_view raw_args) override;
  std::string Name() const override { return "glob_files"; }
  std::string RequiredCapability() const override { return "files"; }

 private:
  FilesystemConfig cfg_;
};

}  // namespace orvel::tools
