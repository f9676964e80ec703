#include "platform/exec_lookup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace orvel::platform {
namespace {

// 0 when path is an executable regular file for this process, else the errno that says why.
int checkExecutable(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return EACCES;
  if (faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

Error notFound(std::string_view name) {
  return Error(fmt::format("exec: \"{}\": executable file not found in $PATH", name), ENOENT);
}

}  // namespace

Result<std::string> LookPathIn(std::string_view name, std::string_view path_list) {
  if (name.empty()) return Fail(notFound(name));
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (int err = checkExecutable(path); err != 0) {
      return Fail(Error(fmt::format("exec: \"{}\": {}", name, ErrnoText(err)), err));
    }
    return path;
  }
  while (true) {
    size_t colon = path_list.find(':');
    std::string_view dir = path_list.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate.push_back('/');
      candidate.append(name);
      if (checkExecutable(candidate) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    path_list.remove_prefix(colon + 1);
  }
  return Fail(notFound(name));
}

Result<std::string> LookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  return LookPathIn(name, path != nullptr ? path : "");
}

}  // namespace orvel::platform
