#include "platform/files.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>

#include "platform/windows/win_text.h"

#undef ReplaceFile  // <windows.h>'s, included after files.h

namespace orvel::platform {
namespace {

using win::Widen;

// Closes the handle on every way out.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (valid()) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE Release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }
  void Close() {
    if (valid()) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_;
};

bool hasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

bool isSep(char c) { return c == '/' || c == '\\'; }

// The directory part of a path, without cleaning: "a\b" gives "a", "b" gives ".", "C:\b" "C:\".
std::string dirOf(const std::string& path) {
  std::size_t end = path.size();
  while (end > 1 && isSep(path[end - 1])) --end;
  std::size_t sep = path.find_last_of("/\\", end - 1);
  if (sep == std::string::npos) {
    if (path.size() >= 2 && path[1] == ':') return path.substr(0, 2);
    return ".";
  }
  while (sep > 0 && isSep(path[sep - 1])) --sep;
  if (sep == 0) return path.substr(0, 1);
  if (sep == 2 && path[1] == ':') return path.substr(0, 3);
  return path.substr(0, sep);
}

std::string joinName(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || !isSep(out.back())) out += '\\';
  out += name;
  return out;
}

std::chrono::system_clock::time_point timeOf(FILETIME ft) {
  // 100 ns ticks since 1601-01-01; the Unix epoch is 11644473600 s later.
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  const auto since_1601 = std::chrono::nanoseconds(static_cast<std::int64_t>(ticks) * 100);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          since_1601 - std::chrono::seconds(11644473600LL)));
}

// Windows keeps a read-only attribute, not permission bits: show the POSIX bits such a file
// would have.
FileMode modeOf(DWORD attributes) {
  FileMode mode = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 0755 : 0644;
  if (attributes & FILE_ATTRIBUTE_READONLY) mode &= ~FileMode{0222};
  return mode;
}

FileType typeOf(DWORD attributes, DWORD reparse_tag, bool is_link_itself) {
  if (is_link_itself && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
      (reparse_tag == IO_REPARSE_TAG_SYMLINK || reparse_tag == IO_REPARSE_TAG_MOUNT_POINT)) {
    return FileType::kSymlink;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileType::kDirectory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return FileType::kOther;
  return FileType::kRegular;
}

DWORD reparseTag(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return 0;
  return tag.ReparseTag;
}

Result<FileInfo> statWith(std::string_view op, const std::string& path, bool follow) {
  if (hasNul(path)) return Fail(PathError(op, path, EINVAL));
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;  // also opens directories
  if (!follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  Handle h(CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, flags, nullptr));
  if (!h.valid()) return Fail(win::PathError(op, path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION by{};
  if (!GetFileInformationByHandle(h.get(), &by)) {
    return Fail(win::PathError(op, path, GetLastError()));
  }
  FileInfo info;
  const DWORD tag = (by.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? reparseTag(h.get()) : 0;
  info.type = typeOf(by.dwFileAttributes, tag, !follow);
  if (GetFileType(h.get()) != FILE_TYPE_DISK) info.type = FileType::kOther;
  info.size = info.type == FileType::kRegular
                  ? static_cast<std::int64_t>((static_cast<std::uint64_t>(by.nFileSizeHigh) << 32) |
                                              by.nFileSizeLow)
                  : 0;
  info.mode = modeOf(by.dwFileAttributes);
  info.mtime = timeOf(by.ftLastWriteTime);
  info.dev = by.dwVolumeSerialNumber;
  info.inode = (static_cast<std::uint64_t>(by.nFileIndexHigh) << 32) | by.nFileIndexLow;
  return info;
}

// Opens a file for reading; directories open too, so that reading them fails like on POSIX.
HANDLE openForRead(const std::string& path, bool follow) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (!follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  return CreateFileW(Widen(path).c_str(), GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     flags, nullptr);
}

bool isDirHandle(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION by{};
  return GetFileInformationByHandle(h, &by) && (by.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::uint32_t randomNumber() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint32_t>(gen());
}

int injected(const ReplaceFaultHook& fault, std::string_view step) {
  return fault ? fault(step) : 0;
}

// Reads up to size bytes; 0 at the end. A pipe whose writer has gone also ends.
Result<DWORD> readSome(HANDLE h, char* buf, DWORD size, const std::string& path) {
  DWORD n = 0;
  if (!::ReadFile(h, buf, size, &n, nullptr)) {
    const DWORD code = GetLastError();
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return DWORD{0};
    return Fail(win::PathError("read", path, code));
  }
  return n;
}

}  // namespace

Result<FileInfo> Stat(const std::string& path) { return statWith("stat", path, true); }

namespace {

// Windows says "path not found" where a file stands on the way to a path; POSIX says ENOTDIR
// there, and so do we.
DWORD fileOnTheWay(const std::string& path, DWORD code) {
  if (code != ERROR_PATH_NOT_FOUND) return code;
  for (std::string dir = dirOf(path);;) {
    if (auto info = Stat(dir)) return info->IsDir() ? code : ERROR_DIRECTORY;
    std::string up = dirOf(dir);
    if (up == dir) return code;
    dir = std::move(up);
  }
}

}  // namespace

Result<FileInfo> Lstat(const std::string& path) { return statWith("lstat", path, false); }

Result<std::string> RealPath(const std::string& path) {
  if (hasNul(path)) return Fail(PathError("realpath", path, EINVAL));
  Handle h(CreateFileW(Widen(path).c_str(), 0,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return Fail(win::PathError("realpath", path, GetLastError()));
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(h.get(), out.data(), static_cast<DWORD>(out.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return Fail(win::PathError("realpath", path, GetLastError()));
    if (n < out.size()) {
      out.resize(n);
      break;
    }
    out.resize(n + 1);
  }
  // "\\?\C:\x" is "C:\x"; "\\?\UNC\host\share" is "\\host\share".
  if (out.starts_with(L"\\\\?\\UNC\\")) {
    out = L"\\\\" + out.substr(8);
  } else if (out.starts_with(L"\\\\?\\")) {
    out = out.substr(4);
  }
  return win::Narrow(out);
}

Result<std::string> ReadLink(const std::string& path) {
  if (hasNul(path)) return Fail(PathError("readlink", path, EINVAL));
  std::error_code ec;
  const std::filesystem::path target =
      std::filesystem::read_symlink(std::filesystem::path(Widen(path)), ec);
  if (ec) return Fail(PathError("readlink", path, ec.value() == 0 ? EINVAL : ec.value()));
  return win::Narrow(target.native());
}

Result<std::string> ReadFile(const std::string& path) {
  if (hasNul(path)) return Fail(PathError("open", path, EINVAL));
  Handle h(openForRead(path, true));
  if (!h.valid()) return Fail(win::PathError("open", path, GetLastError()));
  if (isDirHandle(h.get())) return Fail(PathError("read", path, EISDIR));
  std::string data;
  char buf[16384];
  for (;;) {
    auto n = readSome(h.get(), buf, sizeof buf, path);
    if (!n) return Fail(std::move(n.error()));
    if (*n == 0) break;
    data.append(buf, *n);
  }
  return data;
}

Result<LimitedRead> ReadLimited(const std::string& path, std::int64_t limit, ReadOptions options) {
  if (hasNul(path)) return Fail(PathError("open", path, EINVAL));
  if (!options.follow_links) {
    auto info = Lstat(path);
    if (info && info->type == FileType::kSymlink) return Fail(PathError("open", path, ELOOP));
  }
  Handle h(openForRead(path, options.follow_links));
  if (!h.valid()) return Fail(win::PathError("open", path, GetLastError()));
  const bool regular = GetFileType(h.get()) == FILE_TYPE_DISK && !isDirHandle(h.get());
  if (options.regular_only && !regular) {
    return Fail(Error("open " + path + ": not a regular file", EINVAL));
  }
  const std::size_t cap = limit < 0 ? 0 : static_cast<std::size_t>(limit);
  std::size_t hint = 0;
  if (LARGE_INTEGER size{}; regular && GetFileSizeEx(h.get(), &size) && size.QuadPart > 0) {
    hint = static_cast<std::size_t>(size.QuadPart);
  }
  LimitedRead result;
  if (regular && hint > cap) {
    result.too_big = true;
    return result;
  }
  if (isDirHandle(h.get())) return Fail(PathError("read", path, EISDIR));
  std::string& out = result.data;
  // One byte more than the limit tells a file that is too big from one that fits exactly.
  out.resize(std::min(hint, cap) + 1);
  std::size_t len = 0;
  for (;;) {
    if (len == out.size()) {
      if (len > cap) break;
      out.resize(std::min(std::max<std::size_t>(len * 2, 64 * 1024), cap + 1));
    }
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size() - len, 1u << 30));
    auto n = readSome(h.get(), out.data() + len, want, path);
    if (!n) return Fail(std::move(n.error()));
    if (*n == 0) break;
    len += *n;
  }
  if (len > cap) {
    result.too_big = true;
    out.clear();
    out.shrink_to_fit();
    return result;
  }
  out.resize(len);
  return result;
}

Status ReplaceFile(const std::string& target, std::string_view data, FileMode mode,
                   const ReplaceFaultHook& fault) {
  if (hasNul(target)) return Fail(PathError("open", target, EINVAL).WithKind(kReplaceCreate));
  const std::string dir = dirOf(target);
  std::string tmp;
  HANDLE raw = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp = joinName(dir, ".orvel-" + std::to_string(randomNumber()));
    int err = injected(fault, kReplaceCreate);
    if (err == 0) {
      raw = CreateFileW(Widen(tmp).c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
      if (raw != INVALID_HANDLE_VALUE) break;
      const DWORD code = GetLastError();
      if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
        return Fail(win::PathError("open", tmp, fileOnTheWay(tmp, code)).WithKind(kReplaceCreate));
      }
      continue;
    }
    if (err != EEXIST) return Fail(PathError("open", tmp, err).WithKind(kReplaceCreate));
  }
  if (raw == INVALID_HANDLE_VALUE) {
    return Fail(PathError("open", tmp, EEXIST).WithKind(kReplaceCreate));
  }
  Handle h(raw);
  const std::wstring wide_tmp = Widen(tmp);

  auto fail = [&](std::string_view step, Error cause) -> Status {
    h.Close();
    DeleteFileW(wide_tmp.c_str());
    return Fail(std::move(cause).WithKind(step));
  };
  // Only the owner's write bit has a Windows counterpart (the read-only attribute); it is set
  // once the file is complete, since a read-only file could not be written or renamed over.
  if (int err = injected(fault, kReplaceChmod); err) {
    return fail(kReplaceChmod, PathError("chmod", tmp, err));
  }
  for (std::size_t done = 0;;) {
    int err = injected(fault, kReplaceWrite);
    if (err == 0) {
      if (done == data.size()) break;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
      DWORD n = 0;
      if (WriteFile(h.get(), data.data() + done, chunk, &n, nullptr)) {
        done += n;
        continue;
      }
      return fail(kReplaceWrite, win::PathError("write", tmp, GetLastError()));
    }
    return fail(kReplaceWrite, PathError("write", tmp, err));
  }
  if (int err = injected(fault, kReplaceSync); err) {
    return fail(kReplaceSync, PathError("sync", tmp, err));
  }
  if (!FlushFileBuffers(h.get())) {
    return fail(kReplaceSync, win::PathError("sync", tmp, GetLastError()));
  }
  {
    int err = injected(fault, kReplaceClose);
    const bool closed = CloseHandle(h.Release());  // closed even when it reports an error
    const DWORD code = GetLastError();
    if (err || !closed) {
      DeleteFileW(wide_tmp.c_str());
      return Fail((err ? PathError("close", tmp, err) : win::PathError("close", tmp, code))
                      .WithKind(kReplaceClose));
    }
  }
  int err = injected(fault, kReplaceRename);
  if (err == 0 && MoveFileExW(wide_tmp.c_str(), Widen(target).c_str(),
                              MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    if ((mode & 0200) == 0) SetFileAttributesW(Widen(target).c_str(), FILE_ATTRIBUTE_READONLY);
    return Ok();
  }
  if (err == 0) err = win::ErrnoOf(GetLastError());
  // Windows refuses to replace a directory with "access denied"; POSIX names the cause.
  if (err == EACCES) {
    if (auto info = Lstat(target); info && info->IsDir()) err = EISDIR;
  }
  DeleteFileW(wide_tmp.c_str());
  return Fail(Error(fmt::format("rename {} {}: {}", tmp, target, ErrnoText(err)), err)
                  .WithKind(kReplaceRename));
}

Status MakeDirs(const std::string& path, FileMode mode) {
  if (hasNul(path)) return Fail(PathError("mkdir", path, EINVAL));
  if (auto info = Stat(path)) {
    if (info->IsDir()) return Ok();
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  std::string parent = dirOf(path);
  if (parent != path && parent != ".") {
    if (auto made = MakeDirs(parent, mode); !made) return made;
  }
  if (!CreateDirectoryW(Widen(path).c_str(), nullptr)) {
    const DWORD code = GetLastError();
    // Someone else may have created it meanwhile.
    if (auto info = Lstat(path); info && info->IsDir()) return Ok();
    return Fail(win::PathError("mkdir", path, code));
  }
  return Ok();
}

Result<std::vector<DirEntry>> ListDir(const std::string& path) {
  if (hasNul(path)) return Fail(PathError("open", path, EINVAL));
  WIN32_FIND_DATAW found{};
  HANDLE find = FindFirstFileExW(Widen(joinName(path, "*")).c_str(), FindExInfoBasic, &found,
                                 FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) code = ERROR_PATH_NOT_FOUND;
    // A file named like a directory says "path not found"; tell ENOTDIR like POSIX does.
    if (auto info = Stat(path); info && !info->IsDir()) code = ERROR_DIRECTORY;
    return Fail(win::PathError("open", path, code));
  }
  std::vector<DirEntry> entries;
  do {
    std::string name = win::Narrow(found.cFileName);
    if (name == "." || name == "..") continue;
    entries.push_back({std::move(name), typeOf(found.dwFileAttributes, found.dwReserved0, true)});
  } while (FindNextFileW(find, &found));
  const DWORD code = GetLastError();
  FindClose(find);
  if (code != ERROR_NO_MORE_FILES) return Fail(win::PathError("readdirent", path, code));
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Status RemoveFile(const std::string& path) {
  if (hasNul(path)) return Fail(PathError("remove", path, EINVAL));
  const std::wstring wide = Widen(path);
  if (DeleteFileW(wide.c_str())) return Ok();
  DWORD code = GetLastError();
  // A link to a directory is a directory entry that RemoveDirectory removes.
  if (auto info = Lstat(path);
      info && info->type == FileType::kSymlink && RemoveDirectoryW(wide.c_str())) {
    return Ok();
  }
  return Fail(win::PathError("remove", path, code));
}

Status Remove(const std::string& path) {
  if (hasNul(path)) return Fail(PathError("remove", path, EINVAL));
  const std::wstring wide = Widen(path);
  if (DeleteFileW(wide.c_str())) return Ok();
  const DWORD file_code = GetLastError();
  if (RemoveDirectoryW(wide.c_str())) return Ok();
  const DWORD dir_code = GetLastError();
  // RemoveDirectory of a file says ERROR_DIRECTORY: DeleteFile's error is the real one.
  return Fail(win::PathError("remove", path, dir_code == ERROR_DIRECTORY ? file_code : dir_code));
}

}  // namespace orvel::platform
