// Whether this process runs with the system's administrative identity.
// Thread safety: free function without shared state.
#pragma once

namespace orvel::platform {

// True when running as root (POSIX). Programs such as Chromium refuse to start their sandbox
// then and need to be told to go without it.
bool RunningAsRoot();

}  // namespace orvel::platform
