#include "tools/files/files.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/base64.h"
#include "core/json.h"
#include "core/text.h"
#include "tools/files/fileutil.h"
#include "tools/files/glob.h"
#include "workspace/path.h"

namespace orvel::tools {
namespace {

using workspace::ResolvePath;

// Decodes the string members `keys` of the arguments object into `out` (same order).
Status parseStringArgs(std::string_view raw, std::string_view type,
                       std::initializer_list<std::pair<std::string_view, std::string*>> fields,
                       bool* replace_all = nullptr) {
  auto args = ParseArgs(raw, type);
  if (!args) return Fail(Wrap("parse args", args.error()));
  json::FieldReader reader(*args);
  for (const auto& [key, out] : fields) {
    if (auto st = reader.String(key, *out); !st) return Fail(Wrap("parse args", st.error()));
  }
  if (replace_all) {
    if (auto st = reader.Bool("replace_all", *replace_all); !st) {
      return Fail(Wrap("parse args", st.error()));
    }
  }
  return Ok();
}

unexpected<Error> unsupportedEncoding(std::string_view encoding) {
  return Failf("unsupported encoding {}: use utf8 or base64", Quote(encoding));
}

unexpected<Error> tooBig(std::int64_t limit) {
  return Failf("file exceeds max size of {} bytes", limit);
}

// A NUL byte would silently cut the path short at the system call, so such a path is refused
// before anything is resolved or opened.
Status refuseNul(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return Failf("invalid path {}: contains a NUL byte", Quote(path));
  }
  return Ok();
}

Result<std::string> resolve(const std::shared_ptr<workspace::SharedWorkspace>& ws,
                            std::string_view path) {
  auto full = ResolvePath(ws->Get(), path);
  if (!full) return full;
  if (auto st = refuseNul(path); !st) return Fail(st.error());
  return full;
}

// The identity of a file's content as far as stat can tell: a change by another program moves
// at least one of these (the time alone can miss a write within one clock tick).
struct Version {
  timespec mtime;
  dev_t dev;
  ino_t ino;
  off_t size;
  bool operator==(const Version& o) const {
    return mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec && dev == o.dev &&
           ino == o.ino && size == o.size;
  }
};

Version versionOf(const struct stat& st) { return {st.st_mtim, st.st_dev, st.st_ino, st.st_size}; }

}  // namespace

std::string BinaryFileNote(std::string_view path) {
  return fmt::format(
      "[{}: binary file, contents not shown]\n"
      "This file is not text, so it was not read. Text tools cannot search it, and its bytes "
      "cannot be stored in the transcript.\n"
      "If you need something from it, convert it first (e.g. pdftotext, a PDF-to-text step, or "
      "`strings` for embedded text) and search that.",
      path);
}

Result<std::string> ReadFileExecutor::Execute(const Context&, std::string_view raw_args) {
  std::string path, encoding;
  if (auto st =
          parseStringArgs(raw_args, "ReadFileArgs", {{"path", &path}, {"encoding", &encoding}});
      !st) {
    return Fail(st.error());
  }
  auto full = resolve(cfg_.Workspace, path);
  if (!full) return Fail(full.error());
  struct stat st;
  if (::stat(full->c_str(), &st) != 0) {
    return Fail(Wrap("stat file", PathError("stat", *full, errno)));
  }
  if (st.st_size > cfg_.MaxFileSize) return tooBig(cfg_.MaxFileSize);
  bool too_big = false;
  auto data = readFileLimited(*full, cfg_.MaxFileSize, &too_big);
  if (!data) return Fail(Wrap("read file", data.error()));
  if (too_big) return tooBig(cfg_.MaxFileSize);
  if (encoding == "base64") return TextResult(Base64Encode(*data));
  if (!encoding.empty() && encoding != "utf8") return unsupportedEncoding(encoding);
  if (looksBinary(*data)) return TextResult(BinaryFileNote(path));
  return TextResult(*data);
}

Result<std::string> WriteFileExecutor::Execute(const Context&, std::string_view raw_args) {
  std::string path, content, encoding;
  if (auto st = parseStringArgs(raw_args, "WriteFileArgs",
                                {{"path", &path}, {"content", &content}, {"encoding", &encoding}});
      !st) {
    return Fail(st.error());
  }
  if (encoding == "base64") {
    auto decoded = Base64Decode(content);
    if (!decoded) return Fail(Wrap("decode base64 content", decoded.error()));
    content = std::move(*decoded);
  } else if (!encoding.empty() && encoding != "utf8") {
    return unsupportedEncoding(encoding);
  }
  if (static_cast<std::int64_t>(content.size()) > cfg_.MaxFileSize) {
    return Failf("content exceeds max size of {} bytes", cfg_.MaxFileSize);
  }
  auto full = resolve(cfg_.Workspace, path);
  if (!full) return Fail(full.error());
  if (auto st = mkdirAll(workspace::DirName(*full), 0755); !st) {
    return Fail(Wrap("create parent directories", st.error()));
  }
  mode_t perm = 0644;
  if (struct stat st; ::stat(full->c_str(), &st) == 0) perm = st.st_mode & 0777;
  {
    FileLockGuard lock(fileLocks(), *full);
    if (auto st = atomicWriteFile(*full, content, perm); !st) {
      return Fail(Wrap("write file", st.error()));
    }
  }
  return TextResult(fmt::format("wrote {} bytes to {}", content.size(), path));
}

Result<std::string> StrReplaceExecutor::Execute(const Context&, std::string_view raw_args) {
  std::string path, old_string, new_string;
  bool replace_all = false;
  if (auto st = parseStringArgs(
          raw_args, "StrReplaceArgs",
          {{"path", &path}, {"old_string", &old_string}, {"new_string", &new_string}},
          &replace_all);
      !st) {
    return Fail(st.error());
  }
  if (old_string.empty()) return Failf("old_string must not be empty");
  auto full = resolve(cfg_.Workspace, path);
  if (!full) return Fail(full.error());
  FileLockGuard lock(fileLocks(), *full);

  struct stat before;
  if (::stat(full->c_str(), &before) != 0) {
    return Fail(Wrap("stat file", PathError("stat", *full, errno)));
  }
  if (before.st_size > cfg_.MaxFileSize) return tooBig(cfg_.MaxFileSize);
  bool too_big = false;
  auto data = readFileLimited(*full, cfg_.MaxFileSize, &too_big);
  if (!data) return Fail(Wrap("read file", data.error()));
  if (too_big) return tooBig(cfg_.MaxFileSize);

  std::size_t at = data->find(old_string);
  if (at == std::string::npos) return Failf("old_string not found in file");
  std::string updated;
  int count = 0;
  std::size_t from = 0;
  do {
    updated.append(*data, from, at - from).append(new_string);
    from = at + old_string.size();
    ++count;
    at = replace_all ? data->find(old_string, from) : std::string::npos;
  } while (at != std::string::npos);
  updated.append(*data, from, std::string::npos);

  if (before_write_check_) before_write_check_();
  struct stat now;
  if (::stat(full->c_str(), &now) != 0) {
    return Fail(Wrap("stat file before write", PathError("stat", *full, errno)));
  }
  if (!(versionOf(now) == versionOf(before))) {
    return Failf("file was modified externally during edit, aborting — retry the operation");
  }
  if (auto st = atomicWriteFile(*full, updated, before.st_mode & 0777); !st) {
    return Fail(Wrap("write file", st.error()));
  }
  return TextResult(fmt::format("replaced {} occurrence(s) in {}", count, path));
}

Result<std::string> ListDirectoryExecutor::Execute(const Context&, std::string_view raw_args) {
  std::string path;
  if (auto st = parseStringArgs(raw_args, "ListDirectoryArgs", {{"path", &path}}); !st) {
    return Fail(st.error());
  }
  auto full = resolve(cfg_.Workspace, path.empty() ? std::string_view(".") : path);
  if (!full) return Fail(full.error());
  auto entries = readDirSorted(*full);
  if (!entries) return Fail(Wrap("read directory", entries.error()));
  std::string out;
  for (const auto& e : *entries) {
    std::string entry_path = workspace::JoinPath(*full, e.name);
    struct stat st;
    if (::lstat(entry_path.c_str(), &st) != 0) {
      return Fail(Wrap("stat entry", PathError("lstat", entry_path, errno)));
    }
    if (!out.empty()) out += '\n';
    out += fmt::format("{}\t{}\t{}", S_ISDIR(st.st_mode) ? "dir" : "file", e.name,
                       static_cast<std::int64_t>(st.st_size));
  }
  return TextResult(out);
}

Result<std::string> DeleteFileExecutor::Execute(const Context&, std::string_view raw_args) {
  std::string path;
  if (auto st = parseStringArgs(raw_args, "DeleteFileArgs", {{"path", &path}}); !st) {
    return Fail(st.error());
  }
  auto full = resolve(cfg_.Workspace, path);
  if (!full) return Fail(full.error());
  if (::unlink(full->c_str()) != 0) {
    int unlink_err = errno;
    if (::rmdir(full->c_str()) != 0) {
      // rmdir of a file says ENOTDIR, which tells that unlink's error is the real one.
      int err = errno == ENOTDIR ? unlink_err : errno;
      return Fail(Wrap("delete file", PathError("remove", *full, err)));
    }
  }
  return TextResult(fmt::format("deleted {}", path));
}

Result<std::string> GlobFilesExecutor::Execute(const Context& ctx, std::string_view raw_args) {
  std::string pattern;
  if (auto st = parseStringArgs(raw_args, "GlobFilesArgs", {{"pattern", &pattern}}); !st) {
    return Fail(st.error());
  }
  auto root = resolve(cfg_.Workspace, ".");
  if (!root) return Fail(root.error());
  if (auto st = refuseNul(pattern); !st) return Fail(st.error());
  Result<std::vector<std::string>> matches;
  if (pattern.find("**") == std::string::npos) {
    if (!validGlob(pattern)) return Failf("glob pattern: syntax error in pattern");
    matches = globFiles(*root, pattern);
  } else {
    matches = recursiveGlob(ctx, *root, pattern);
  }
  if (!matches) return Fail(matches.error());
  std::string out;
  for (const auto& m : *matches) {
    if (!out.empty()) out += '\n';
    out += m;
  }
  return TextResult(out);
}

}  // namespace orvel::tools
