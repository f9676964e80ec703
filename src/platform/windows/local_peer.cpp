#include "platform/local_peer.h"

#include <windows.h>
// After windows.h.
#include <aclapi.h>

#include <cerrno>
#include <vector>

#include "platform/windows/win_text.h"

namespace orvel::platform {
namespace {

// The SID new objects of this process are owned by (the user, or Administrators for an elevated
// administrator), and the user's own.
bool tokenSids(std::vector<char>& owner, std::vector<char>& user) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  auto query = [&](TOKEN_INFORMATION_CLASS what, std::vector<char>& out) {
    DWORD size = 0;
    GetTokenInformation(token, what, nullptr, 0, &size);
    out.resize(size);
    return size > 0 && GetTokenInformation(token, what, out.data(), size, &size);
  };
  const bool ok = query(TokenOwner, owner) && query(TokenUser, user);
  CloseHandle(token);
  return ok;
}

}  // namespace

// Windows names users by SID, not by number; the same process's "user id" only serves to tell
// "us" from "someone else", which LocalPeerUserId cannot answer here.
std::uint32_t CurrentUserId() { return 0; }

Result<std::uint32_t> LocalPeerUserId(int) { return Fail(SysError("peer credentials", ENOTSUP)); }

// Private here means: a real directory (not a junction or link) owned by this user; the
// per-user profile folders it is made in already keep other users out.
Status EnsurePrivateDir(const std::string& path) {
  const std::wstring wide = win::Widen(path);
  if (!CreateDirectoryW(wide.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return Fail(win::PathError("mkdir", path, GetLastError()));
  }
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return Fail(win::PathError("lstat", path, GetLastError()));
  }
  const Error not_private(path + " is not a private directory");
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Fail(not_private);
  }
  PSID dir_owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &dir_owner,
                            nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return Fail(not_private);
  }
  std::vector<char> owner, user;
  bool mine = false;
  if (tokenSids(owner, user)) {
    const PSID owner_sid = reinterpret_cast<TOKEN_OWNER*>(owner.data())->Owner;
    const PSID user_sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    mine = EqualSid(dir_owner, owner_sid) || EqualSid(dir_owner, user_sid);
  }
  LocalFree(descriptor);
  if (!mine) return Fail(not_private);
  return Ok();
}

}  // namespace orvel::platform
