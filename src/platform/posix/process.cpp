#include "platform/process.h"

#include "platform/posix/wait_status.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/exec_lookup.h"
#include "platform/posix/spawn_attributes.h"
#include "platform/process_internal.h"

extern char** environ;

namespace orvel::platform {
namespace {

constexpr std::size_t kReadChunk = 64 << 10;

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Moves fd to a number above 2 so that wiring the child's standard streams cannot clobber it
// (the daemon may run with fds 0-2 closed).
int liftFd(int fd) {
  if (fd > 2) return fd;
  const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  ::close(fd);
  errno = err;
  return lifted;
}

Status makePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  fds[0] = liftFd(fds[0]);
  fds[1] = liftFd(fds[1]);
  if (fds[0] < 0 || fds[1] < 0) {
    const int err = errno;
    closeFd(fds[0]);
    closeFd(fds[1]);
    return Fail(SysError("pipe", err));
  }
  return Ok();
}

void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Starts the child with fork and execve, for what posix_spawn cannot do: making it a child
// subreaper, so that what it starts and then abandons (a double fork, a setsid'd daemon)
// becomes its child rather than init's and stays in its tree. The child sets up what the
// spawn attributes give the others: a session of its own, default signals, an empty mask,
// standard streams, the working directory, no descriptor of ours. Between fork and execve it
// makes only async-signal-safe calls; a failed step is reported back on a close-on-exec pipe.
// Gives the pid, or fails with "chdir DIR: ..." or "fork/exec PROGRAM: ...".
Result<pid_t> forkSubreaper(const ProcessOptions& options, const std::string& path, char** argv,
                            char** envp, int in_fd, int out_fd, int err_fd) {
  int report[2];
  if (auto s = makePipe(report); !s) return Fail(s.error());
  const char* dir = options.dir.empty() ? nullptr : options.dir.c_str();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    closeFd(report[0]);
    closeFd(report[1]);
    return Fail(PathError("fork/exec", options.argv[0], err));
  }
  if (pid == 0) {
    auto fail = [&](int step) {
      const int msg[2] = {step, errno};
      (void)!::write(report[1], msg, sizeof msg);
      ::_exit(127);
    };
    ::setsid();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (in_fd < 0) in_fd = ::open("/dev/null", O_RDONLY);
    if (in_fd < 0 || ::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
      fail(1);
    }
    if (dir != nullptr && ::chdir(dir) != 0) fail(0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Marked rather than closed: the report pipe must stay open until the execve succeeds.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(path.c_str(), argv, envp);
    fail(1);
  }
  closeFd(report[1]);
  int msg[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(report[0], msg, sizeof msg);
  } while (n < 0 && errno == EINTR);
  closeFd(report[0]);
  if (n <= 0) return pid;  // closed by the execve
  int ignored;
  while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
  if (msg[0] == 0) return Fail(PathError("chdir", options.dir, msg[1]));
  return Fail(PathError("fork/exec", options.argv[0], msg[1]));
}

// The processes below pid in the process tree (children, their children, ...), read from
// /proc; those found before are skipped.
std::vector<pid_t> descendantsOf(pid_t pid, const std::vector<pid_t>& known) {
  std::multimap<pid_t, pid_t> children;  // parent -> child
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    char buf[512];
    const int fd = ::open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    const std::string_view stat(buf, static_cast<std::size_t>(n));
    // "pid (comm) state ppid ...": comm may hold anything, so look after its last ')'.
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string_view::npos || paren + 4 >= stat.size()) continue;
    const pid_t parent = static_cast<pid_t>(std::atoi(stat.data() + paren + 4));
    children.emplace(parent, static_cast<pid_t>(std::atoi(name.c_str())));
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo = {pid};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    auto [first, last] = children.equal_range(p);
    for (auto it = first; it != last; ++it) {
      todo.push_back(it->second);
      if (std::ranges::find(known, it->second) == known.end()) out.push_back(it->second);
    }
  }
  return out;
}

// Closes the pipe ends of a failed start.
struct PipeSet {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  ~PipeSet() {
    for (int* p : {in, out, err}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  }
};

static_assert(SIGKILL == 9 && SIGTERM == 15 && SIGPIPE == 13 && SIGSYS == 31,
              "SignalName's table follows the Linux numbering");

int msUntil(std::optional<Process::Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = *deadline - Process::Clock::now();
  if (left <= Process::Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

// Reads once from fd into sink; closes fd at end of file or on a hard error. Returns false
// when there was nothing to read.
bool ReadOnce(int& fd, Stream stream, const OutputSink& sink) {
  char buf[kReadChunk];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      sink(stream, std::string_view(buf, static_cast<std::size_t>(n)));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    closeFd(fd);
    return false;
  }
}

}  // namespace

namespace internal {

std::vector<std::string> OwnEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

bool SameEnvName(std::string_view a, std::string_view b) { return a == b; }

}  // namespace internal

std::vector<std::string> ShellArgv(std::string_view text) {
  return {"/bin/sh", "-c", std::string(text)};
}

ExitStatus DecodeWaitStatus(int raw) {
  ExitStatus status;
  if (WIFSIGNALED(raw)) {
    status.code = -1;
    status.signal = WTERMSIG(raw);
    status.core_dumped = WCOREDUMP(raw);
  } else {
    status.code = WEXITSTATUS(raw);
  }
  return status;
}

Result<std::shared_ptr<Process>> Process::Start(const ProcessOptions& options) {
  if (options.argv.empty()) return Failf("fork/exec: no program given");
  const std::string& program = options.argv[0];

  PipeSet pipes;
  if (options.stdin_mode == StdinMode::kPipe) {
    if (auto s = makePipe(pipes.in); !s) return Fail(s.error());
  }
  if (auto s = makePipe(pipes.out); !s) return Fail(s.error());
  if (options.output == OutputMode::kSeparate) {
    if (auto s = makePipe(pipes.err); !s) return Fail(s.error());
  }
  int wake[2] = {-1, -1};
  if (auto s = makePipe(wake); !s) return Fail(s.error());
  auto proc = std::shared_ptr<Process>(new Process());
  proc->wake_read_fd_ = wake[0];
  proc->wake_write_fd_ = wake[1];
  setNonBlocking(wake[0]);
  setNonBlocking(wake[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_mode == StdinMode::kPipe) {
    posix_spawn_file_actions_adddup2(&actions, pipes.in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, pipes.out[1], 1);
  posix_spawn_file_actions_adddup2(
      &actions, options.output == OutputMode::kSeparate ? pipes.err[1] : pipes.out[1], 2);
  if (!options.dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.dir.c_str());
  }
  // Our own descriptors are close-on-exec already; this also covers those of libraries that
  // forget to set the flag.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  InitChildSpawnAttributes(&attr);

  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_store = ChildEnvironment(options.env);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const bool search = program.find('/') == std::string::npos;
  char** env = envp.data();
  int rc = 0;
  if (options.subreaper) {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    std::string path = program;
    if (search) {
      auto found = LookPath(program);
      if (!found) return Fail(PathError("fork/exec", program, ENOENT));
      path = std::move(*found);
    }
    auto forked = forkSubreaper(
        options, path, argv.data(), env, options.stdin_mode == StdinMode::kPipe ? pipes.in[0] : -1,
        pipes.out[1], options.output == OutputMode::kSeparate ? pipes.err[1] : pipes.out[1]);
    if (!forked) return Fail(forked.error());
    pid = *forked;
  } else {
    rc = search ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), env)
                : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  if (rc != 0) {
    // posix_spawn reports one errno for every step; tell a bad working directory apart so
    // the message names what the caller can fix.
    if (!options.dir.empty()) {
      struct stat st;
      int dir_err = 0;
      if (::stat(options.dir.c_str(), &st) != 0) {
        dir_err = errno;
      } else if (!S_ISDIR(st.st_mode)) {
        dir_err = ENOTDIR;
      } else if (::access(options.dir.c_str(), X_OK) != 0) {
        dir_err = errno;
      }
      if (dir_err != 0) return Fail(PathError("chdir", options.dir, dir_err));
    }
    return Fail(PathError("fork/exec", program, rc));
  }

  proc->pid_ = pid;
  // Close-on-exec by definition; -1 on kernels without pidfds, and WaitFor then polls.
  proc->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  std::swap(proc->stdin_fd_, pipes.in[1]);
  std::swap(proc->stdout_fd_, pipes.out[0]);
  std::swap(proc->stderr_fd_, pipes.err[0]);
  for (int fd : {proc->stdin_fd_, proc->stdout_fd_, proc->stderr_fd_}) {
    if (fd >= 0) setNonBlocking(fd);
  }
  return proc;  // PipeSet closes the child's ends
}

std::shared_ptr<Process> Process::Adopt(int pid) {
  auto proc = std::shared_ptr<Process>(new Process());
  proc->pid_ = pid;
  proc->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return proc;
}

Process::~Process() {
  for (int* fd : {&stdin_fd_, &stdout_fd_, &stderr_fd_, &pidfd_, &wake_read_fd_, &wake_write_fd_})
    closeFd(*fd);
}

void Process::CloseStdin() { closeFd(stdin_fd_); }

bool Process::ReadOutput(const OutputSink& sink, std::optional<Clock::time_point> deadline) {
  for (;;) {
    pollfd fds[3];
    int n = 0;
    int out_slot = -1, err_slot = -1;
    if (stdout_fd_ >= 0) {
      out_slot = n;
      fds[n++] = {stdout_fd_, POLLIN, 0};
    }
    if (stderr_fd_ >= 0) {
      err_slot = n;
      fds[n++] = {stderr_fd_, POLLIN, 0};
    }
    if (n == 0) return true;
    const int wake_slot = n;
    fds[n++] = {wake_read_fd_, POLLIN, 0};
    const int rc = ::poll(fds, static_cast<nfds_t>(n), msUntil(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (rc == 0) return false;  // the deadline passed
    if (out_slot >= 0 && fds[out_slot].revents != 0) ReadOnce(stdout_fd_, Stream::kStdout, sink);
    if (err_slot >= 0 && fds[err_slot].revents != 0) ReadOnce(stderr_fd_, Stream::kStderr, sink);
    if (fds[wake_slot].revents != 0) return stdout_fd_ < 0 && stderr_fd_ < 0;
    if (deadline && Clock::now() >= *deadline) return stdout_fd_ < 0 && stderr_fd_ < 0;
  }
}

void Process::DrainAvailable(const OutputSink& sink) {
  while (stdout_fd_ >= 0 && ReadOnce(stdout_fd_, Stream::kStdout, sink)) {
  }
  while (stderr_fd_ >= 0 && ReadOnce(stderr_fd_, Stream::kStderr, sink)) {
  }
}

void Process::Interrupt() {
  if (wake_write_fd_ < 0) return;  // adopted: no pipes to wait on
  const char byte = 1;
  // The pipe stays readable once written, so a full pipe means it is already interrupted.
  [[maybe_unused]] ssize_t n = ::write(wake_write_fd_, &byte, 1);
}

Status Process::SignalGroup(int sig) {
  if (::kill(-pid_, sig) != 0) {
    return Fail(SysError(fmt::format("signal process group {}", pid_), errno));
  }
  return Ok();
}

Status Process::SignalLeader(int sig) {
  std::lock_guard lock(wait_mu_);
  if (status_) return Failf("process already finished");
  if (::kill(pid_, sig) != 0) return Fail(SysError(fmt::format("signal process {}", pid_), errno));
  return Ok();
}

Status Process::Terminate() { return SignalGroup(SIGTERM); }
Status Process::Kill() { return SignalGroup(SIGKILL); }

Status Process::KillTree() {
  std::vector<pid_t> found;
  {
    std::lock_guard lock(wait_mu_);
    // Once reaped, the pid may be someone else's and its "descendants" strangers.
    if (!status_) {
      // Stopped first, so that none of them can start another meanwhile; collected until a
      // pass finds nothing new, and only then killed, as killing a parent hands its children
      // to someone else.
      for (int pass = 0; pass < 100; ++pass) {
        const std::vector<pid_t> more = descendantsOf(pid_, found);
        if (more.empty()) break;
        for (pid_t p : more) ::kill(p, SIGSTOP);
        found.insert(found.end(), more.begin(), more.end());
      }
    }
  }
  Status st = Kill();
  for (pid_t p : found) ::kill(p, SIGKILL);
  return st;
}

std::optional<ExitStatus> Process::ReapLocked(bool block) {
  if (status_) return status_;
  int st = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) return std::nullopt;
  ExitStatus status;
  if (rc < 0) {
    status.code = -1;  // reaped elsewhere (SIGCHLD ignored): the status is unknown
  } else {
    status = DecodeWaitStatus(st);
  }
  status_ = status;
  return status_;
}

std::optional<ExitStatus> Process::TryWait() {
  std::lock_guard lock(wait_mu_);
  return ReapLocked(false);
}

std::optional<ExitStatus> Process::WaitFor(Clock::duration d) {
  const auto deadline = Clock::now() + d;
  if (pidfd_ >= 0) {
    for (;;) {
      if (auto st = TryWait()) return st;
      pollfd p{pidfd_, POLLIN, 0};
      const int rc = ::poll(&p, 1, msUntil(deadline));
      if (rc == 0) return TryWait();
      if (rc < 0 && errno != EINTR) break;  // fall back to polling below
    }
  }
  auto nap = std::chrono::milliseconds(1);
  for (;;) {
    if (auto st = TryWait()) return st;
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<Clock::duration>(nap, deadline - now));
    nap = std::min(nap * 2, std::chrono::milliseconds(50));
  }
}

ExitStatus Process::Wait() {
  for (;;) {
    if (auto st = WaitFor(std::chrono::hours(24))) return *st;
  }
}

}  // namespace orvel::platform
