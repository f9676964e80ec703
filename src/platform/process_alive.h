// Whether a process with a given id exists, for telling if the daemon named in orvel.pid runs.
// Thread safety: a pure query of the system; call from any thread.
#pragma once

namespace orvel::platform {

// False for ids of 0 or less. True when the process exists, including one owned by another
// user (which this process may not signal). A zombie still counts as running.
bool IsProcessRunning(int pid);

}  // namespace orvel::platform
