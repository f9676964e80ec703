#include "platform/poller.h"

#include <winsock2.h>

#include <map>
#include <mutex>

namespace orvel::platform {
namespace {

struct Armed {
  std::mutex mu;
  std::map<int, std::uint64_t> keys;  // guarded by mu: descriptor -> key, until reported
};

Armed& armedOf(const std::shared_ptr<void>& p) { return *static_cast<Armed*>(p.get()); }

}  // namespace

Result<std::unique_ptr<Poller>> Poller::Create() {
  auto wake = Wakeup::Create();
  if (!wake) return Fail(Wrap("poller", wake.error()));
  auto poller = std::unique_ptr<Poller>(new Poller(-1, std::move(*wake)));
  poller->armed_ = std::make_shared<Armed>();
  return poller;
}

Poller::~Poller() = default;

// A Wait in progress polls the set it started with: wake it so it takes the new one.
Status Poller::Arm(int fd, std::uint64_t key) {
  {
    Armed& armed = armedOf(armed_);
    std::lock_guard lock(armed.mu);
    armed.keys[fd] = key;
  }
  wake_->Signal();
  return Ok();
}

void Poller::Remove(int fd) {
  {
    Armed& armed = armedOf(armed_);
    std::lock_guard lock(armed.mu);
    armed.keys.erase(fd);
  }
  wake_->Signal();
}

Result<std::vector<std::uint64_t>> Poller::Wait(std::chrono::milliseconds timeout) {
  Armed& armed = armedOf(armed_);
  std::vector<WSAPOLLFD> fds;
  {
    std::lock_guard lock(armed.mu);
    for (const auto& [fd, key] : armed.keys) {
      fds.push_back({static_cast<SOCKET>(static_cast<unsigned>(fd)), POLLRDNORM, 0});
    }
  }
  fds.push_back({static_cast<SOCKET>(static_cast<unsigned>(wake_->Fd())), POLLRDNORM, 0});
  const int n = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()),
                        timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
  if (n < 0) return Fail(Error("poll wait: " + std::to_string(WSAGetLastError())));
  std::vector<std::uint64_t> keys;
  if (fds.back().revents != 0) wake_->Clear();
  fds.pop_back();
  std::lock_guard lock(armed.mu);
  for (const WSAPOLLFD& p : fds) {
    if (p.revents == 0) continue;
    // Reported once: the caller arms it again when it wants more.
    auto it = armed.keys.find(static_cast<int>(p.fd));
    if (it == armed.keys.end()) continue;  // removed meanwhile
    keys.push_back(it->second);
    armed.keys.erase(it);
  }
  return keys;
}

void Poller::Wake() { wake_->Signal(); }

}  // namespace orvel::platform
