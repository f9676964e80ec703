#include "platform/lock_holder.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

namespace orvel::platform {

std::optional<int> LockHolder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Lines read "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF"; waiters carry "->" after the
  // number and hold nothing.
  const std::string key = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev),
                                      static_cast<unsigned long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, advisory, mode, pid, file;
    if (!(fields >> number >> kind) || kind == "->") continue;
    if (!(fields >> advisory >> mode >> pid >> file)) continue;
    if (kind != "FLOCK" || mode != "WRITE" || file != key) continue;
    try {
      const int holder = std::stoi(pid);
      if (holder > 0) return holder;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

Status SendStopSignal(int pid, StopSignal signal) {
  if (pid <= 0) return Fail(Error(fmt::format("signal {}: invalid process id", pid)));
  const int sig = signal == StopSignal::kKill ? SIGKILL : SIGTERM;
  if (::kill(pid, sig) != 0) {
    return Fail(SysError(fmt::format("signal {}", pid), errno));
  }
  return Ok();
}

}  // namespace orvel::platform
