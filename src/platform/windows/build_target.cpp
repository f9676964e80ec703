#include "platform/build_target.h"

namespace orvel::platform {

std::string_view TargetOs() { return "windows"; }

std::string_view TargetArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#else
  return "unknown";
#endif
}

std::string_view ProgramSuffix() { return ".exe"; }

PathStyle NativePathStyle() { return PathStyle::kWindows; }

}  // namespace orvel::platform
