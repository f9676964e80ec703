// Path rules as pure string functions: lexical cleaning, joining, relative paths. Each takes the
// rules of one system: POSIX ("/" only) or Windows (drive letters, UNC shares, either slash,
// results with "\", names compared without regard to ASCII case), by default those of the
// system this program runs on; both sets are tested everywhere.
// Nothing here touches the file system except AbsPath, which reads the current directory.
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/build_target.h"

namespace orvel::workspace {

using platform::PathStyle;

// POSIX: starts with "/". Windows: "C:\x", "C:/x" or a UNC path ("C:x" and "\x" are not).
bool IsAbsPath(std::string_view path, PathStyle style = platform::NativePathStyle());

// True when the path names its own place instead of one below a base: absolute, or under
// Windows rules also rooted without a drive ("\x") or on a drive without a root ("C:x").
bool IsRootedPath(std::string_view path, PathStyle style = platform::NativePathStyle());

// Lexical cleaning: repeated separators collapse, "." elements go, ".." removes the element
// before it (and is dropped at the root), a trailing separator goes. An empty path becomes ".".
// Windows: "/" becomes "\", the volume ("C:", "\\host\share") is kept.
std::string CleanPath(std::string_view path, PathStyle style = platform::NativePathStyle());

// Joins with the separator and cleans; empty elements are left out (both empty gives "").
std::string JoinPath(std::string_view base, std::string_view elem,
                     PathStyle style = platform::NativePathStyle());

// The full path of `path` with the absolute `base` as the current directory: an absolute path
// cleaned, anything else joined to base (Windows: "\x" takes the drive of base).
std::string AbsPathFrom(std::string_view path, std::string_view base,
                        PathStyle style = platform::NativePathStyle());

// The cleaned path, joined to the current directory when relative (Windows: "\x" takes the
// current directory's drive). Fails with "getwd: <reason>" when the current directory cannot
// be read.
Result<std::string> AbsPath(std::string_view path, PathStyle style = platform::NativePathStyle());

// The path of `target` relative to `base`, both cleaned and either both absolute or both
// relative (Windows: on the same volume); "../" elements climb out of base. Fails with
// "can't make %s relative to %s" otherwise.
Result<std::string> RelPath(std::string_view base, std::string_view target,
                            PathStyle style = platform::NativePathStyle());

// Everything before the last separator (cleaned), "." when there is none.
std::string DirName(std::string_view path, PathStyle style = platform::NativePathStyle());

// The last element after removing trailing separators; the separator alone for the root, "."
// for an empty path.
std::string BaseName(std::string_view path, PathStyle style = platform::NativePathStyle());

}  // namespace orvel::workspace
