// Glob matching and expansion for glob_files: one level at a time with "*", "?", "[...]"
// ("[^...]" negates, "\" escapes), and the recursive form with "**".
// Thread safety: pure functions apart from reading the file system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"

namespace orvel::tools {

// True when the pattern is well formed ("[" closed, ranges complete, no trailing "\").
bool ValidGlob(std::string_view pattern);

// Matches one file name against a well-formed pattern; "*" and "?" never match "/", and a
// malformed pattern matches nothing.
bool GlobMatch(std::string_view pattern, std::string_view name);

// Expands `pattern` (without "**") below `root`, which is taken literally. Gives the matches
// (files or directories) relative to root, in name order within each directory level;
// unreadable directories are passed over. Fails with "syntax error in pattern" for a malformed
// pattern.
Result<std::vector<std::string>> GlobFiles(const std::string& root, std::string_view pattern);

// Splits the pattern at its first "**": the prefix is a literal directory below root, the
// suffix a pattern for file names. Walks the tree below that directory depth-first in name
// order without following links, never entering a directory named in skipDirs, and gives the
// files whose own name matches the suffix (every file when it is empty), relative to root.
// A suffix that still holds a "/" or is malformed matches nothing. Fails with
// "recursive glob: %w" when ctx is cancelled during the walk.
Result<std::vector<std::string>> RecursiveGlob(const Context& ctx, const std::string& root,
                                               std::string_view pattern);

}  // namespace orvel::tools
