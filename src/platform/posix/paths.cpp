#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace orvel::platform {

Result<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;

  long size_hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size_hint > 0 ? static_cast<size_t>(size_hint) : 4096);
  passwd entry{};
  passwd* found = nullptr;
  int err;
  while ((err = getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (err == 0 && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir);
  }
  return Fail(Error("$HOME is not defined", err));
}

Result<std::string> UserConfigDir() {
  // Relative values are invalid by the XDG rules and would make the location depend on the
  // current directory.
  if (const char* dir = std::getenv("XDG_CONFIG_HOME"); dir != nullptr && dir[0] == '/') {
    return dir;
  }
  auto home = HomeDir();
  if (!home) return home;
  return *home + "/.config";
}

Result<std::string> WorkingDir() {
  std::vector<char> buf(4096);
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE || buf.size() >= (1u << 20)) return Fail(SysError("getwd", errno));
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

}  // namespace orvel::platform
