#include "platform/lock_holder.h"

#include <windows.h>

#include <fmt/format.h>

#include "platform/windows/win_text.h"

namespace orvel::platform {

// The instance lock is a named mutex, and Windows tells no one who owns a mutex: callers fall
// back to the pid the daemon records.
std::optional<int> LockHolder(const std::string&) { return std::nullopt; }

// The polite stop is CTRL_BREAK to the process group the daemon leads (it is started with
// CREATE_NEW_PROCESS_GROUP); that reaches only a process on our console, so the forced end is
// TerminateProcess.
Status SendStopSignal(int pid, StopSignal signal) {
  if (pid <= 0) return Fail(Error(fmt::format("signal {}: invalid process id", pid)));
  if (signal == StopSignal::kTerminate) {
    if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid))) {
      return Fail(win::SysError(fmt::format("signal {}", pid), GetLastError()));
    }
    return Ok();
  }
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return Fail(win::SysError(fmt::format("signal {}", pid), GetLastError()));
  const bool ended = TerminateProcess(h, 1);
  const DWORD code = GetLastError();
  CloseHandle(h);
  if (!ended) return Fail(win::SysError(fmt::format("signal {}", pid), code));
  return Ok();
}

}  // namespace orvel::platform
