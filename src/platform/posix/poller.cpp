#include "platform/poller.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace orvel::platform {
namespace {
// The wake descriptor's key; descriptor keys are the callers' own numbers.
constexpr std::uint64_t kWakeKey = std::numeric_limits<std::uint64_t>::max();
}  // namespace

Result<std::unique_ptr<Poller>> Poller::Create() {
  auto wake = Wakeup::Create();
  if (!wake) return Fail(Wrap("poller", wake.error()));
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return Fail(SysError("poller", errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeKey;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, (*wake)->Fd(), &ev) != 0) {
    const int err = errno;
    ::close(ep);
    return Fail(SysError("poller", err));
  }
  return std::unique_ptr<Poller>(new Poller(ep, std::move(*wake)));
}

Poller::~Poller() { ::close(epoll_fd_); }

Status Poller::Arm(int fd, std::uint64_t key) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = key;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) == 0) return Ok();
  if (errno == ENOENT && ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0) return Ok();
  return Fail(SysError("poll arm", errno));
}

void Poller::Remove(int fd) { ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr); }

Result<std::vector<std::uint64_t>> Poller::Wait(std::chrono::milliseconds timeout) {
  epoll_event events[64];
  int n;
  do {
    n = ::epoll_wait(epoll_fd_, events, 64,
                     timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(SysError("poll wait", errno));
  std::vector<std::uint64_t> keys;
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 == kWakeKey) {
      wake_->Clear();
      continue;
    }
    keys.push_back(events[i].data.u64);
  }
  return keys;
}

void Poller::Wake() { wake_->Signal(); }

}  // namespace orvel::platform
