// Where the user's files live: the home directory, the per-user configuration directory and the
// process's working directory.
// Thread safety: free functions; they read the environment and the password database, which
// must not be modified concurrently.
#pragma once

#include <string>

#include "core/result.h"

namespace orvel::platform {

// $HOME when it is set and non-empty, otherwise the home directory of the current user in the
// password database. Fails when neither gives one.
Result<std::string> HomeDir();

// The directory for per-user application settings: $XDG_CONFIG_HOME when it is an absolute
// path, otherwise HomeDir() joined with ".config".
Result<std::string> UserConfigDir();

// The current working directory.
Result<std::string> WorkingDir();

}  // namespace orvel::platform
