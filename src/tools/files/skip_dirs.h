// The directory names that recursive walks (glob_files with "**", grep_files) never enter.
// Thread safety: constant data.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace orvel::tools {

// Compared exactly (case-sensitive) with a directory's own name.
inline constexpr std::array<std::string_view, 14> skipDirs = {
    ".git", "node_modules", ".next", ".turbo",   ".data",  ".venv",       ".cache",
    "dist", "build",        "out",   "coverage", "vendor", "__pycache__", "target",
};

inline bool IsSkipDir(std::string_view name) {
  return std::find(skipDirs.begin(), skipDirs.end(), name) != skipDirs.end();
}

}  // namespace orvel::tools
