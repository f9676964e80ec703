#include "platform/process_alive.h"

#include <windows.h>

namespace orvel::platform {

bool IsProcessRunning(int pid) {
  if (pid <= 0) return false;
  HANDLE h =
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) {
    // It exists but is not ours to open (another user's, or a protected process).
    return GetLastError() == ERROR_ACCESS_DENIED;
  }
  // A process that has ended keeps its object while someone holds a handle: ask whether it has
  // ended (its exit code cannot tell, as a process may exit with STILL_ACTIVE's value).
  const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

}  // namespace orvel::platform
