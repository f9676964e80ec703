// Signals: stop requests from the system (SIGINT, SIGTERM, SIGHUP on POSIX) delivered to a
// callback on a thread of its own instead of ending the process, the broken-pipe signal, and
// the numbers of the signals code sends to its child processes. Child processes are not
// affected by our handlers: they fall back to their defaults across exec.
// Thread safety: one StopSignals at a time per process; its methods may be called from any
// thread.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "core/result.h"

namespace orvel::platform {

// Signal numbers for Process::SignalGroup and SignalLeader.
extern const int kSignalInterrupt;
extern const int kSignalTerminate;
extern const int kSignalKill;

// A peer that goes away surfaces as a write error (EPIPE) instead of ending the process.
// Process-wide and permanent; child processes start with the default again.
void IgnoreBrokenPipe();

// A parent that started us with child-exit notification ignored (SIGCHLD on POSIX) would have
// the kernel reap our children itself, so no exit status could be read. Call once at start.
void RestoreChildExitSignal();

class StopSignals {
 public:
  // Called for every stop signal, with its name ("interrupt", "terminated", "hangup").
  using Callback = std::function<void(std::string_view name)>;

  static Result<std::unique_ptr<StopSignals>> Start(Callback callback);

  // Restores the previous handlers and joins the delivery thread; a signal arriving during
  // this may still reach the callback, but none after it returns.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  struct Impl;

 private:
  explicit StopSignals(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvel::platform
