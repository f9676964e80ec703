// Finding and ending the process that holds a lock file: how the service commands find the
// daemon whatever its executable is now called (an update renames the old one) and stop it.
// Thread safety: queries of the system and signals; call from any thread.
#pragma once

#include <optional>
#include <string>

#include "core/result.h"

namespace orvel::platform {

// The id of the process holding an exclusive lock on `path` (as AcquireInstanceLock takes it),
// or nothing when no one holds it or the file is missing. Read from the kernel's lock table,
// so asking never takes the lock, which would turn away a daemon starting at that moment.
std::optional<int> LockHolder(const std::string& path);

enum class StopSignal {
  kTerminate,  // the polite request: the process runs its ordered shutdown
  kKill,       // the forced end
};

// Fails with "signal PID: <text>" (for example when the process has gone).
Status SendStopSignal(int pid, StopSignal signal);

}  // namespace orvel::platform
