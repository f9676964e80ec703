// The per-system pieces that the shared part of process.h (process.cpp) builds on; each
// system's process.cpp defines them. Not for use outside the platform layer.
// Thread safety: as for process.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvel::platform::internal {

// Our environment as "NAME=value" entries.
std::vector<std::string> OwnEnvironment();

// Whether two environment variable names are the same variable (Windows ignores case).
bool SameEnvName(std::string_view a, std::string_view b);

}  // namespace orvel::platform::internal
