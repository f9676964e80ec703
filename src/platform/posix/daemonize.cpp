#include "platform/daemonize.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/exec_lookup.h"
#include "platform/posix/spawn_attributes.h"

extern char** environ;

namespace orvel::platform {

Result<std::string> SelfExecutable() {
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n < 0) return Fail(PathError("readlink", "/proc/self/exe", errno));
  return std::string(exe, static_cast<size_t>(n));
}

int CurrentProcessId() { return static_cast<int>(::getpid()); }

Result<int> SpawnDetached(const DetachedOptions& options) {
  if (options.argv.empty()) return Failf("fork/exec: no program given");
  std::string program = options.argv[0];
  if (program.find('/') == std::string::npos) {
    auto found = LookPath(program);
    if (!found) return Fail(found.error());
    program = std::move(*found);
  }

  int out_fd = -1;
  if (!options.output_path.empty()) {
    out_fd = ::open(options.output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                    static_cast<mode_t>(options.output_mode));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // Descriptors of libraries that forget close-on-exec (a listening socket handed to a browser
  // would keep our port busy after we stop).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  InitChildSpawnAttributes(&attr);

  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (out_fd >= 0) ::close(out_fd);
  if (rc != 0) return Fail(Error(fmt::format("fork/exec {}: {}", program, ErrnoText(rc)), rc));

  // The child is ours until it ends; a thread that only waits for it keeps it from lingering
  // as a zombie without making anyone wait.
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Out of threads: the child still runs; only its exit status lingers until we exit.
  }
  return static_cast<int>(pid);
}

void DetachFromTerminal() {
  if (::getpgrp() != ::getpid()) (void)::setsid();
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return;
  ::dup2(null_fd, STDIN_FILENO);
  ::dup2(null_fd, STDOUT_FILENO);
  if (null_fd > STDERR_FILENO) ::close(null_fd);
}

void RestrictNewFilesToOwner() { ::umask(077); }

}  // namespace orvel::platform
