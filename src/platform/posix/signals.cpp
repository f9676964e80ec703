#include "platform/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace orvel::platform {

const int kSignalInterrupt = SIGINT;
const int kSignalTerminate = SIGTERM;
const int kSignalKill = SIGKILL;

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

void RestoreChildExitSignal() { ::signal(SIGCHLD, SIG_DFL); }

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Write end of the self-pipe; only async-signal-safe work happens in the handler.
std::atomic<int> g_wake_fd{-1};

void onSignal(int sig) {
  const int saved = errno;
  const int fd = g_wake_fd.load();
  if (fd >= 0) {
    const char c = static_cast<char>(sig);
    (void)!::write(fd, &c, 1);
  }
  errno = saved;
}

std::string_view signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
  }
  return "signal";
}

}  // namespace

struct StopSignals::Impl {
  int read_fd = -1;
  int write_fd = -1;
  struct sigaction previous[std::size(kSignals)];
  std::thread thread;
};

Result<std::unique_ptr<StopSignals>> StopSignals::Start(Callback callback) {
  auto impl = std::make_unique<Impl>();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  impl->read_fd = fds[0];
  impl->write_fd = fds[1];
  int expected = -1;
  if (!g_wake_fd.compare_exchange_strong(expected, impl->write_fd)) {
    ::close(fds[0]);
    ::close(fds[1]);
    return Failf("stop signals are already being watched");
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    ::sigaction(kSignals[i], &sa, &impl->previous[i]);
  }
  const int read_fd = impl->read_fd;
  impl->thread = std::thread([read_fd, callback = std::move(callback)] {
    for (;;) {
      char c;
      const ssize_t n = ::read(read_fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == 0) return;  // 0 is the stop request from the destructor
      callback(signalName(static_cast<unsigned char>(c)));
    }
  });
  return std::unique_ptr<StopSignals>(new StopSignals(std::move(impl)));
}

StopSignals::StopSignals(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StopSignals::~StopSignals() {
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    ::sigaction(kSignals[i], &impl_->previous[i], nullptr);
  }
  const char stop = 0;
  (void)!::write(impl_->write_fd, &stop, 1);
  impl_->thread.join();
  g_wake_fd.store(-1);
  ::close(impl_->write_fd);
  ::close(impl_->read_fd);
}

}  // namespace orvel::platform
