// Reading and replacing small files in the state directory.
//
// ReplaceFile never leaves a half-written file behind: it writes a temporary file in the same
// directory with the final mode, flushes it to disk and renames it over the target, so a
// reader (or a crash) sees either the old content or the new one.
// Thread safety: free functions; concurrent writers of one path each produce a whole file and
// the last rename wins.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel::state {

// The whole file. Errors read "open PATH: no such file or directory" and keep their errno.
Result<std::string> ReadFile(const std::string& path);

// Replaces path with data, created with exactly `mode` (not reduced by the umask). When path is
// a symbolic link, the file it points to is replaced and the link stays.
Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode);

// Creates dir and its missing parents with `mode`; an existing directory is left unchanged.
Status MakeDirs(const std::string& dir, mode_t mode);

}  // namespace orvel::state
