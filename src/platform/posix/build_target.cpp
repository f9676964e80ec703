#include "platform/build_target.h"

namespace orvel::platform {

std::string_view TargetOs() { return "linux"; }

std::string_view TargetArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

std::string_view ProgramSuffix() { return ""; }

PathStyle NativePathStyle() { return PathStyle::kPosix; }

}  // namespace orvel::platform
