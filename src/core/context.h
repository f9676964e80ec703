// Context: cancellation and an optional deadline, handed to every request and task.
//
// A Context is a cheap handle to shared state. Cancelling a context cancels every context
// derived from it. Deadlines are checked when asked (Done, Err, WaitFor); OnCancel callbacks
// run on Cancel (of this context or an ancestor), not when a deadline passes.
// Thread safety: all methods may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/result.h"

namespace orvel {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context Background();

  Context WithCancel() const;
  Context WithTimeout(Clock::duration d) const;
  Context WithDeadline(Clock::time_point t) const;

  // Cancels this context and its descendants; later calls do nothing.
  void Cancel() const;

  bool Done() const;
  // "context canceled" or "context deadline exceeded"; an empty error while not done.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Waits until the context is done or d has passed; returns Done().
  bool WaitFor(Clock::duration d) const;
  void Wait() const;

  // Runs f once when the context is cancelled (at once, on this thread, if it already is).
  // Returns an id for RemoveCallback; f must not call RemoveCallback itself.
  std::uint64_t OnCancel(std::function<void()> f) const;
  void RemoveCallback(std::uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace orvel
