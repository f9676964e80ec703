#include "platform/daemonize.h"

#include <io.h>
#include <windows.h>

#include <cstdio>

#include "platform/exec_lookup.h"
#include "platform/process.h"
#include "platform/windows/spawn.h"
#include "platform/windows/win_text.h"

namespace orvel::platform {
namespace {

HANDLE openNul(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                     nullptr);
}

}  // namespace

Result<std::string> SelfExecutable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return Fail(win::SysError("GetModuleFileName", GetLastError()));
    if (n < path.size()) {
      path.resize(n);
      return win::Narrow(path);
    }
    path.resize(path.size() * 2);
  }
}

int CurrentProcessId() { return static_cast<int>(GetCurrentProcessId()); }

Result<int> SpawnDetached(const DetachedOptions& options) {
  if (options.argv.empty()) return Failf("fork/exec: no program given");
  std::string program = options.argv[0];
  if (program.find_first_of("/\\:") == std::string::npos) {
    auto found = LookPath(program);
    if (!found) return Fail(found.error());
    program = std::move(*found);
  }
  HANDLE in = openNul(GENERIC_READ);
  HANDLE out = INVALID_HANDLE_VALUE;
  if (!options.output_path.empty()) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    out = CreateFileW(win::Widen(options.output_path).c_str(), FILE_APPEND_DATA,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (out == INVALID_HANDLE_VALUE) out = openNul(GENERIC_WRITE);
  // A process group of its own, no console, and out of our job where the job allows it, so
  // that ending us (or our job) does not end it.
  win::ChildOptions child{
      .program = program,
      .argv = options.argv,
      .env = ChildEnvironment({}),
      .in = in,
      .out = out,
      .err = out,
      .flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB};
  auto created = win::CreateChild(child);
  if (!created && created.error().sys_errno() == EACCES) {
    child.flags &= ~DWORD{CREATE_BREAKAWAY_FROM_JOB};
    created = win::CreateChild(child);
  }
  CloseHandle(in);
  CloseHandle(out);
  if (!created) return Fail(std::move(created.error()));
  // Nothing to reap on Windows: closing the handles lets the system forget it when it ends.
  CloseHandle(created->hThread);
  CloseHandle(created->hProcess);
  return static_cast<int>(created->dwProcessId);
}

// --headless: no console window, and standard input and output on NUL. Standard error stays
// where it points: a crash report has nowhere else to go.
void DetachFromTerminal() {
  FreeConsole();
  std::FILE* ignored = nullptr;
  (void)freopen_s(&ignored, "NUL", "r", stdin);
  (void)freopen_s(&ignored, "NUL", "w", stdout);
}

// New files inherit the ACL of their folder; under the user's profile that is already private.
void RestrictNewFilesToOwner() {}

}  // namespace orvel::platform
