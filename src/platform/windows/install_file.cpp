#include "platform/install_file.h"

#include <windows.h>
// After windows.h: the C runtime's descriptors that NewFile keeps its handle in.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>

#include "platform/windows/win_text.h"

namespace orvel::platform {
namespace {

using win::Widen;

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

Error twoPathError(std::string_view op, const std::string& from, const std::string& to,
                   DWORD code) {
  return win::SysError(std::string(op) + " " + from + " " + to, code);
}

}  // namespace

Result<std::unique_ptr<NewFile>> NewFile::Create(const std::string& path, FileMode mode) {
  if (path.find('\0') != std::string::npos) return Fail(PathError("open", path, EINVAL));
  // CREATE_NEW fails on any existing name; FILE_FLAG_OPEN_REPARSE_POINT keeps a link planted
  // at the name from being followed.
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(win::PathError("open", path, GetLastError()));
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    DeleteFileW(Widen(path).c_str());
    return Fail(PathError("open", path, EMFILE));
  }
  auto file = std::unique_ptr<NewFile>(new NewFile(path, fd));
  if (auto st = file->SetMode(mode); !st) return Fail(st.error());
  return file;
}

NewFile::~NewFile() {
  if (fd_ >= 0) _close(fd_);
}

Status NewFile::Write(std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD n = 0;
    if (!WriteFile(handleOf(fd_), data.data(), chunk, &n, nullptr)) {
      return Fail(win::PathError("write", path_, GetLastError()));
    }
    data.remove_prefix(n);
  }
  return Ok();
}

Status NewFile::Sync() {
  if (!FlushFileBuffers(handleOf(fd_))) return Fail(win::PathError("sync", path_, GetLastError()));
  return Ok();
}

// Only the owner's write bit has a Windows counterpart: the read-only attribute.
Status NewFile::SetMode(FileMode mode) {
  FILE_BASIC_INFO info{};
  if (!GetFileInformationByHandleEx(handleOf(fd_), FileBasicInfo, &info, sizeof info)) {
    return Fail(win::PathError("chmod", path_, GetLastError()));
  }
  DWORD attributes = info.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL);
  if ((mode & 0200) == 0) {
    attributes |= FILE_ATTRIBUTE_READONLY;
  } else {
    attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  }
  if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
  info = FILE_BASIC_INFO{};  // zero times: leave them as they are
  info.FileAttributes = attributes;
  if (!SetFileInformationByHandle(handleOf(fd_), FileBasicInfo, &info, sizeof info)) {
    return Fail(win::PathError("chmod", path_, GetLastError()));
  }
  return Ok();
}

Status NewFile::Close() {
  const int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && _close(fd) != 0) return Fail(PathError("close", path_, errno));
  return Ok();
}

// A running program can be renamed away but not replaced or removed; the rename itself is
// written through, so nothing is left for SyncDirectory to flush.
Status RenameFile(const std::string& from, const std::string& to) {
  if (!MoveFileExW(Widen(from).c_str(), Widen(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Fail(twoPathError("rename", from, to, GetLastError()));
  }
  return Ok();
}

Status HardLink(const std::string& existing, const std::string& link_path) {
  if (!CreateHardLinkW(Widen(link_path).c_str(), Widen(existing).c_str(), nullptr)) {
    return Fail(twoPathError("link", existing, link_path, GetLastError()));
  }
  return Ok();
}

// Windows has no flush for a directory's entries (renames above are written through); this
// only reports a directory that is not there.
Status SyncDirectory(const std::string& dir) {
  const DWORD attributes = GetFileAttributesW(Widen(dir).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return Fail(win::PathError("sync", dir, GetLastError()));
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return Fail(PathError("sync", dir, ENOTDIR));
  return Ok();
}

}  // namespace orvel::platform
