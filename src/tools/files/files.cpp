#include "tools/files/files.h"

#include <fmt/format.h>

#include "core/base64.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/files.h"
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
  // Read straight from the text: a file's content is decoded once, with no value tree.
  auto members = json::ScanRecord(raw, type);
  if (!members) return Fail(Wrap("parse args", members.error()));
  json::RawFieldReader reader(*members);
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

// Where a write lands: the path itself, or for a symbolic link the file it leads to, so that
// the link stays a link (a dotfile kept in a repository, a setting shared between projects).
// A link to a missing file leads to where that file would be.
struct WriteTarget {
  std::string path;
  bool through_link = false;

  // What the result adds so the caller learns which file changed.
  std::string Note() const {
    return through_link ? fmt::format(" (through the symbolic link to {})", path) : "";
  }
};

Result<WriteTarget> writeTarget(const std::string& full) {
  auto info = platform::Lstat(full);
  if (!info || info->type != platform::FileType::kSymlink) return WriteTarget{full};
  if (auto real = platform::RealPath(full)) return WriteTarget{std::move(*real), true};
  std::string path = full;
  // The same bound on a chain of links as the kernel's.
  for (int hop = 0; hop < 40; ++hop) {
    auto link = platform::ReadLink(path);
    if (!link) return Fail(Wrap("follow link", link.error()));
    path = workspace::IsAbsPath(*link) ? workspace::CleanPath(*link)
                                       : workspace::JoinPath(workspace::DirName(path), *link);
    auto next = platform::Lstat(path);
    if (!next || next->type != platform::FileType::kSymlink) return WriteTarget{path, true};
  }
  return Failf("follow link {}: too many levels of symbolic links", full);
}

Result<std::string> resolve(const std::shared_ptr<workspace::SharedWorkspace>& ws,
                            std::string_view path) {
  // An empty path would resolve to the workspace folder itself, which no file tool means.
  if (path.empty()) return Failf("path is required");
  auto full = ResolvePath(ws->Get(), path);
  if (!full) return full;
  if (auto st = refuseNul(path); !st) return Fail(st.error());
  return full;
}

// Whether the file's content may have changed between two looks, as far as stat can tell: a
// change by another program moves at least one of these (the time alone can miss a write within
// one clock tick).
bool sameVersion(const platform::FileInfo& a, const platform::FileInfo& b) {
  return a.mtime == b.mtime && a.dev == b.dev && a.inode == b.inode && a.size == b.size;
}

// Reads the whole file within the limit: "read file: %w", or the size error when it is bigger.
Result<std::string> readWithin(const std::string& path, std::int64_t limit) {
  auto read = platform::ReadLimited(path, limit);
  if (!read) return Fail(Wrap("read file", read.error()));
  if (read->too_big) return tooBig(limit);
  return std::move(read->data);
}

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
  auto full = resolve(cfg_.workspace, path);
  if (!full) return Fail(full.error());
  auto info = platform::Stat(*full);
  if (!info) return Fail(Wrap("stat file", info.error()));
  if (info->size > cfg_.max_file_size) return tooBig(cfg_.max_file_size);
  auto data = readWithin(*full, cfg_.max_file_size);
  if (!data) return Fail(data.error());
  if (encoding == "base64") return Base64TextResult(*data);
  if (!encoding.empty() && encoding != "utf8") return unsupportedEncoding(encoding);
  if (LooksBinary(*data)) return TextResult(BinaryFileNote(path));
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
  if (static_cast<std::int64_t>(content.size()) > cfg_.max_file_size) {
    return Failf("content exceeds max size of {} bytes", cfg_.max_file_size);
  }
  auto full = resolve(cfg_.workspace, path);
  if (!full) return Fail(full.error());
  if (auto st = platform::MakeDirs(workspace::DirName(*full), 0755); !st) {
    return Fail(Wrap("create parent directories", st.error()));
  }
  auto target = writeTarget(*full);
  if (!target) return Fail(target.error());
  if (target->through_link) {
    if (auto st = platform::MakeDirs(workspace::DirName(target->path), 0755); !st) {
      return Fail(Wrap("create parent directories", st.error()));
    }
  }
  platform::FileMode perm = 0644;
  if (auto info = platform::Stat(target->path)) perm = info->mode & 0777;
  {
    FileLockGuard lock(FileLocks(), target->path);
    if (auto st = AtomicWriteFile(target->path, content, perm); !st) {
      return Fail(Wrap("write file", st.error()));
    }
  }
  return TextResult(fmt::format("wrote {} bytes to {}{}", content.size(), path, target->Note()));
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
  auto resolved = resolve(cfg_.workspace, path);
  if (!resolved) return Fail(resolved.error());
  auto target = writeTarget(*resolved);
  if (!target) return Fail(target.error());
  const std::string* full = &target->path;
  FileLockGuard lock(FileLocks(), *full);

  auto before = platform::Stat(*full);
  if (!before) return Fail(Wrap("stat file", before.error()));
  if (before->size > cfg_.max_file_size) return tooBig(cfg_.max_file_size);
  auto data = readWithin(*full, cfg_.max_file_size);
  if (!data) return Fail(data.error());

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
  auto now = platform::Stat(*full);
  if (!now) return Fail(Wrap("stat file before write", now.error()));
  if (!sameVersion(*now, *before)) {
    return Failf("file was modified externally during edit, aborting — retry the operation");
  }
  if (auto st = AtomicWriteFile(*full, updated, before->mode & 0777); !st) {
    return Fail(Wrap("write file", st.error()));
  }
  return TextResult(fmt::format("replaced {} occurrence(s) in {}{}", count, path, target->Note()));
}

Result<std::string> ListDirectoryExecutor::Execute(const Context&, std::string_view raw_args) {
  std::string path;
  if (auto st = parseStringArgs(raw_args, "ListDirectoryArgs", {{"path", &path}}); !st) {
    return Fail(st.error());
  }
  auto full = resolve(cfg_.workspace, path.empty() ? std::string_view(".") : path);
  if (!full) return Fail(full.error());
  auto entries = platform::ListDir(*full);
  if (!entries) return Fail(Wrap("read directory", entries.error()));
  std::string out;
  for (const auto& e : *entries) {
    auto info = platform::Lstat(workspace::JoinPath(*full, e.name));
    if (!info) return Fail(Wrap("stat entry", info.error()));
    if (!out.empty()) out += '\n';
    out += fmt::format("{}\t{}\t{}", info->IsDir() ? "dir" : "file", e.name, info->size);
  }
  return TextResult(out);
}

Result<std::string> DeleteFileExecutor::Execute(const Context&, std::string_view raw_args) {
  std::string path;
  if (auto st = parseStringArgs(raw_args, "DeleteFileArgs", {{"path", &path}}); !st) {
    return Fail(st.error());
  }
  auto full = resolve(cfg_.workspace, path);
  if (!full) return Fail(full.error());
  // However it is spelled ("." or "../ws" or its absolute path), the workspace folder stays: an
  // empty one would otherwise go, and every later tool call would fail.
  auto root = resolve(cfg_.workspace, ".");
  if (!root) return Fail(root.error());
  auto target = platform::Lstat(*full);
  auto root_info = platform::Stat(*root);
  if (target && root_info && target->dev == root_info->dev && target->inode == root_info->inode) {
    return Failf("cannot delete the workspace root {}", *root);
  }
  if (auto st = platform::Remove(*full); !st) return Fail(Wrap("delete file", st.error()));
  return TextResult(fmt::format("deleted {}", path));
}

Result<std::string> GlobFilesExecutor::Execute(const Context& ctx, std::string_view raw_args) {
  std::string pattern;
  if (auto st = parseStringArgs(raw_args, "GlobFilesArgs", {{"pattern", &pattern}}); !st) {
    return Fail(st.error());
  }
  auto root = resolve(cfg_.workspace, ".");
  if (!root) return Fail(root.error());
  if (auto st = refuseNul(pattern); !st) return Fail(st.error());
  Result<std::vector<std::string>> matches;
  if (pattern.find("**") == std::string::npos) {
    if (!ValidGlob(pattern)) return Failf("glob pattern: syntax error in pattern");
    matches = GlobFiles(*root, pattern);
  } else {
    matches = RecursiveGlob(ctx, *root, pattern);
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
