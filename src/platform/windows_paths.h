// Windows path rules as pure string functions: drive letters, UNC shares, backslash cleaning.
// They need no system call, so they build and are tested on every platform; the Windows
// implementations of path-taking facilities use them.
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvel::platform {

// Length of the leading volume name: 2 for "C:", the length of "\\host\share" for a UNC path
// (either slash kind), 0 otherwise.
std::size_t WindowsVolumeNameLen(std::string_view path);

// True for "C:\x" and "C:/x" and for UNC paths; false for "C:x", "\x" and relative paths.
bool WindowsIsAbs(std::string_view path);

// Lexical cleaning: forward slashes become backslashes, repeated separators collapse, "."
// elements go, ".." removes the element before it (never the volume or the root), a trailing
// separator goes. An empty path becomes ".".
std::string WindowsClean(std::string_view path);

// Joins the non-empty elements with a backslash and cleans the result; a rooted second element
// ("\x") is joined, not taken as a new root.
std::string WindowsJoin(std::string_view base, std::string_view elem);

// The full path of `path` with `cwd` (itself absolute) as the current directory: absolute
// paths are cleaned; "\x" takes the drive of cwd; everything else is joined to cwd.
std::string WindowsAbs(std::string_view path, std::string_view cwd);

}  // namespace orvel::platform
