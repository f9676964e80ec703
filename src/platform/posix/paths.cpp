#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace orvel::platform {

namespace {

// A field of the current user's entry in the password database; "" when there is no entry or
// the field is empty, with the lookup's error in *err.
std::string ownPasswordField(char* passwd::*field, int* err = nullptr) {
  long size_hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size_hint > 0 ? static_cast<size_t>(size_hint) : 4096);
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  while ((rc = getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (err != nullptr) *err = rc;
  if (rc != 0 || found == nullptr || found->*field == nullptr) return "";
  return found->*field;
}

}  // namespace

Result<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  int err = 0;
  std::string dir = ownPasswordField(&passwd::pw_dir, &err);
  if (!dir.empty()) return dir;
  return Fail(Error("$HOME is not defined", err));
}

std::string LoginShell() {
  // A relative shell would be resolved against whatever directory the session starts in.
  if (std::string shell = ownPasswordField(&passwd::pw_shell); shell.starts_with('/')) {
    return shell;
  }
  if (const char* shell = std::getenv("SHELL"); shell != nullptr && shell[0] == '/') return shell;
  return "/bin/sh";
}

std::vector<std::string> CommandShellNames() { return {"sh"}; }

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
