// POSIX path rules as pure string functions: lexical cleaning, joining, relative paths.
// Nothing here touches the file system except AbsPath, which reads the current directory.
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel::workspace {

bool IsAbsPath(std::string_view path);

// Lexical cleaning: repeated "/" collapse, "." elements go, ".." removes the element before it
// (and is dropped at the root), a trailing "/" goes. An empty path becomes ".".
std::string CleanPath(std::string_view path);

// Joins with "/" and cleans; empty elements are left out (both empty gives "").
std::string JoinPath(std::string_view base, std::string_view elem);

// The cleaned path, joined to the current directory when relative. Fails with
// "getwd: <reason>" when the current directory cannot be read.
Result<std::string> AbsPath(std::string_view path);

// The path of `target` relative to `base`, both cleaned and either both absolute or both
// relative; "../" elements climb out of base. Fails with "can't make %s relative to %s" when
// one is absolute and the other not.
Result<std::string> RelPath(std::string_view base, std::string_view target);

// Everything before the last "/" (cleaned), "." when there is none.
std::string DirName(std::string_view path);

// The last element after removing trailing "/"; "/" for the root, "." for an empty path.
std::string BaseName(std::string_view path);

}  // namespace orvel::workspace
