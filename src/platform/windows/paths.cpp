#include "platform/paths.h"

#include <shlobj.h>
#include <windows.h>

#include <cerrno>
#include <cstdlib>

#include "platform/windows/win_text.h"
#include "platform/windows_paths.h"

namespace orvel::platform {
namespace {

// An environment variable as UTF-8, "" when unset.
std::string envVar(const wchar_t* name) {
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return "";
  std::wstring value(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(name, value.data(), n);
  value.resize(got);
  return win::Narrow(value);
}

std::string knownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::string out;
  if (SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path) == S_OK) out = win::Narrow(path);
  CoTaskMemFree(path);
  return out;
}

}  // namespace

Result<std::string> HomeDir() {
  if (std::string home = envVar(L"USERPROFILE"); !home.empty()) return home;
  if (std::string home = knownFolder(FOLDERID_Profile); !home.empty()) return home;
  return Fail(Error("%userprofile% is not defined", ENOENT));
}

Result<std::string> UserConfigDir() {
  // A relative value would make the location depend on the current directory.
  if (std::string dir = envVar(L"APPDATA"); WindowsIsAbs(dir)) return dir;
  if (std::string dir = knownFolder(FOLDERID_RoamingAppData); !dir.empty()) return dir;
  return Fail(Error("%AppData% is not defined", ENOENT));
}

std::string LoginShell() {
  if (std::string shell = envVar(L"ComSpec"); WindowsIsAbs(shell)) return shell;
  wchar_t system_dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system_dir, MAX_PATH);
  if (n > 0 && n < MAX_PATH) return win::Narrow(system_dir) + "\\cmd.exe";
  return "C:\\Windows\\System32\\cmd.exe";
}

std::vector<std::string> CommandShellNames() { return {"cmd", "powershell", "pwsh"}; }

Result<std::string> WorkingDir() {
  const DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return Fail(win::SysError("getwd", GetLastError()));
  std::wstring dir(n, L'\0');
  const DWORD got = GetCurrentDirectoryW(n, dir.data());
  if (got == 0 || got >= n) return Fail(win::SysError("getwd", GetLastError()));
  dir.resize(got);
  return win::Narrow(dir);
}

}  // namespace orvel::platform
