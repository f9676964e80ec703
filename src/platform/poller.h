// Poller: one thread waits for many descriptors to become readable, so that reading them can
// be handed to a pool instead of holding a thread per descriptor.
//
// Registrations are one-shot: a descriptor is reported once, then stays quiet until it is
// armed again, so at most one reader per descriptor is ever in flight.
// Thread safety: Arm, Remove and Wake may be called from any thread, also while Wait runs;
// Wait from one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/result.h"
#include "platform/wakeup.h"

namespace orvel::platform {

class Poller {
 public:
  // Errors: "poller: <text>".
  static Result<std::unique_ptr<Poller>> Create();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Watches fd until it is readable (or at its end, or failed), then reports key once.
  // Arming an armed or reported descriptor again replaces its key. Errors: "poll arm: <text>".
  Status Arm(int fd, std::uint64_t key);
  // Stops watching fd. Requires: called before fd is closed.
  void Remove(int fd);
  // Waits up to timeout (forever when negative) and returns the keys of the descriptors that
  // became ready; empty after a timeout or a Wake. Errors: "poll wait: <text>".
  Result<std::vector<std::uint64_t>> Wait(std::chrono::milliseconds timeout);
  // Makes the current or the next Wait return.
  void Wake();

 private:
  Poller(int epoll_fd, std::unique_ptr<Wakeup> wake)
      : epoll_fd_(epoll_fd), wake_(std::move(wake)) {}
  int epoll_fd_;
  std::unique_ptr<Wakeup> wake_;
  // Windows only: the armed descriptors, kept here since WSAPoll takes the whole set each call.
  std::shared_ptr<void> armed_;
};

}  // namespace orvel::platform
