// Reading and replacing small files in the state directory.
//
// ReplaceFile never leaves a half-written file behind (see platform::ReplaceFile): a reader, or
// a crash, sees either the old content or the new one.
// Thread safety: free functions; concurrent writers of one path each produce a whole file and
// the last rename wins.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/files.h"

namespace orvel::state {

// The whole file. Errors read "open PATH: no such file or directory" and keep their errno.
using platform::ReadFile;

// Creates dir and its missing parents with `mode`; an existing directory is left unchanged.
using platform::MakeDirs;

// Replaces path with data, created with exactly `mode` (not reduced by the umask). When path is
// a symbolic link, the file it points to is replaced and the link stays. Errors name the step
// and the file replaced: "open PATH: ...", "write PATH: ...", "rename PATH: ...".
Status ReplaceFile(const std::string& path, std::string_view data, platform::FileMode mode);

}  // namespace orvel::state
