// The operating system and processor this program was built for, in the words release file
// names use ("linux", "amd64"), and the path rules of that system.
// Thread safety: constants.
#pragma once

#include <string_view>

namespace orvel::platform {

std::string_view TargetOs();
// "amd64", "arm64", or "unknown" for a processor no release is built for.
std::string_view TargetArch();
// What a program file's name ends with: "" here, ".exe" on Windows.
std::string_view ProgramSuffix();

// How the system spells paths: "/" only, or drive letters, UNC shares and either slash.
enum class PathStyle { kPosix, kWindows };
PathStyle NativePathStyle();

}  // namespace orvel::platform
