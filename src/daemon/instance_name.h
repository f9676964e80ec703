// The name of the daemon's single-instance lock for one state directory.
// Thread safety: pure function.
#pragma once

#include <string>
#include <string_view>

namespace orvel::daemon {

// "orvel-daemon-" and 16 lower-case hex digits: the first 8 bytes of the SHA-256 of the state
// directory's path, lexically cleaned and lower-cased, so spellings of one path share a lock.
std::string InstanceLockName(std::string_view state_dir);

}  // namespace orvel::daemon
