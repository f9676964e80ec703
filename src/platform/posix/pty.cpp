#include "platform/pty.h"

#include "platform/process.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace orvel::platform {

namespace {

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void execChild(const char* path, char* const* argv, char* const* envp, int err_fd) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  // Everything but the terminal and the error pipe (close-on-exec) goes.
  for (int fd = 3; fd < err_fd; ++fd) close(fd);
  syscall(SYS_close_range, static_cast<unsigned>(err_fd) + 1, ~0U, 0);
  execve(path, argv, envp);
  int err = errno;
  ssize_t ignored = write(err_fd, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

}  // namespace

Result<PtyChild> StartOnPty(const PtyOptions& options) {
  std::vector<std::string> argv_strings = options.argv;
  std::vector<std::string> env_strings = ChildEnvironment(options.env);
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<char*> envp = pointers(env_strings);

  int err_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return Fail(SysError("forkpty", errno));

  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(options.size.rows);
  ws.ws_col = static_cast<unsigned short>(options.size.cols);
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) {
    int err = errno;
    close(err_pipe[0]);
    close(err_pipe[1]);
    return Fail(SysError("forkpty", err));
  }
  if (pid == 0) {
    close(err_pipe[0]);
    execChild(options.path.c_str(), argv.data(), envp.data(), err_pipe[1]);
  }
  close(err_pipe[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = read(err_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close(err_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    close(master);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Fail(PathError("exec", options.path, child_errno));
  }
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  return PtyChild{Process::Adopt(pid), master};
}

Status SetPtySize(int master_fd, PtySize size) {
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(size.rows);
  ws.ws_col = static_cast<unsigned short>(size.cols);
  if (ioctl(master_fd, TIOCSWINSZ, &ws) != 0) return Fail(SysError("set window size", errno));
  return Ok();
}

Result<int> OpenPidFd(int pid) {
  // glibc 2.36's <sys/pidfd.h> does not compile as C++, so the system call is made directly.
  long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return Fail(SysError("pidfd_open", errno));
  return static_cast<int>(fd);
}

}  // namespace orvel::platform
