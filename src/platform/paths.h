// Where the user's files live (the home directory, the per-user configuration directory, the
// process's working directory) and the user's login shell.
// Thread safety: free functions; they read the environment and the password database, which
// must not be modified concurrently.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"

namespace orvel::platform {

// $HOME when it is set and non-empty, otherwise the home directory of the current user in the
// password database. Fails when neither gives one.
Result<std::string> HomeDir();

// The directory for per-user application settings: $XDG_CONFIG_HOME when it is an absolute
// path, otherwise HomeDir() joined with ".config".
Result<std::string> UserConfigDir();

// The absolute path of the user's login shell: the password database's entry, else $SHELL,
// else /bin/sh.
std::string LoginShell();

// The shells whose presence on PATH lets this machine run commands for the workspace: "sh" on
// POSIX systems; "cmd", "powershell" and "pwsh" on Windows.
std::vector<std::string> CommandShellNames();

// The current working directory.
Result<std::string> WorkingDir();

}  // namespace orvel::platform
