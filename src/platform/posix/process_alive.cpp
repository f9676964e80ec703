#include "platform/process_alive.h"

#include <signal.h>

#include <cerrno>

namespace orvel::platform {

bool IsProcessRunning(int pid) {
  if (pid <= 0) return false;
  // Signal 0 checks existence and permission only; EPERM means it exists but is not ours.
  return kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace orvel::platform
