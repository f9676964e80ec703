// Wakeup: a descriptor that one thread's poll loop watches so that other threads can end its
// wait (a stop request, new work).
// Thread safety: Signal may be called from any thread; Clear from the polling thread.
#pragma once

#include <memory>

#include "core/result.h"

namespace orvel::platform {

class Wakeup {
 public:
  // Errors: "wakeup: <text>".
  static Result<std::unique_ptr<Wakeup>> Create();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Readable from the first Signal until Clear. Owned by the Wakeup.
  int Fd() const { return fd_; }
  void Signal();
  void Clear();

 private:
  explicit Wakeup(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace orvel::platform
