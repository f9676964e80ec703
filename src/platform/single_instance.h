// One daemon per state directory: a named, machine-wide lock that the kernel releases when the
// holder dies. On POSIX it is an exclusive flock on a file called `name` in the state directory.
// Thread safety: Acquire may be called from any thread; an InstanceLock is owned by one holder.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel::platform {

// The Error kind reported when another process holds the lock.
inline constexpr std::string_view kAlreadyRunning = "already running";

class InstanceLock {
 public:
  ~InstanceLock();  // releases the lock; the file stays (removing it would race a new holder)
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  friend Result<std::unique_ptr<InstanceLock>> AcquireInstanceLock(const std::string&,
                                                                   std::string_view);
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

// Takes the lock `name` (a plain file name) kept in dir, creating dir (0700: a state directory
// is private) when missing.
// Fails with kind kAlreadyRunning when another holder has it, otherwise with the system error.
// The lock is never inherited by child processes.
Result<std::unique_ptr<InstanceLock>> AcquireInstanceLock(const std::string& dir,
                                                          std::string_view name);

}  // namespace orvel::platform
