// Finding an executable by name the way the shell does, on the directories of PATH.
// Thread safety: free functions; LookPath reads the environment, which must not be modified
// concurrently.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel::platform {

// The full path of the executable `name`: a regular file with execute permission for this
// process. A name containing "/" is checked as it is; a bare name is searched in the
// directories of $PATH in order. Relative directories in PATH (including empty entries, which
// mean ".") are skipped, so a file planted in the current directory is never picked up.
// Fails with `exec: "name": executable file not found in $PATH`.
Result<std::string> LookPath(std::string_view name);

// As LookPath, searching the colon-separated directory list `path_list` instead of $PATH.
Result<std::string> LookPathIn(std::string_view name, std::string_view path_list);

}  // namespace orvel::platform
