// The operating system and processor this program was built for, in the words release file
// names use ("linux", "amd64").
// Thread safety: constants.
#pragma once

#include <string_view>

namespace orvel::platform {

std::string_view TargetOs();
// "amd64", "arm64", or "unknown" for a processor no release is built for.
std::string_view TargetArch();

}  // namespace orvel::platform
