// The command block list: regular expressions that refuse dangerous command texts before the
// command and background-process tools run them.
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvel::workspace {

// The patterns used when the configured list is empty: the Windows whole-drive removal,
// formatting and shutdown patterns, then their POSIX counterparts (removing the root file
// system, making a file system, powering off, halting, rebooting).
const std::vector<std::string>& DefaultBlocklist();

// True when the lower-cased command matches any pattern (RE2 syntax, unanchored search). An
// empty `patterns` means DefaultBlocklist(); a pattern that does not compile is skipped.
// Patterns are compiled on every call, so a configuration change needs no cache flush.
bool IsBlocklisted(std::string_view command, const std::vector<std::string>& patterns);

}  // namespace orvel::workspace
