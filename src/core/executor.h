// Executor: runs blocking work (file I/O, child waits, libcurl, regex walks) off the I/O
// threads, on a bounded set of threads started on demand and ended after they idle. One per
// daemon, owned by daemon/ and passed down by reference.
// SerialQueue: a strand for blocking work; runs its tasks one at a time, in the order posted.
// Thread safety: every method may be called from any thread, except that Shutdown(), the
// destructors and WaitIdle() must not be called from a task of the same executor (they wait
// for the tasks to end). Tasks must not throw.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/result.h"

namespace orvel {

class Executor {
 public:
  using Task = std::move_only_function<void()>;
  struct Limits {
    // Pool threads alive at once; 0 makes every Post fail (a pool that cannot start threads).
    std::size_t max_threads = 64;
    std::chrono::milliseconds idle_timeout{30000};  // an idle pool thread then exits
    std::size_t max_dedicated = 64;                 // StartThread threads alive at once
  };
  struct Stats {
    std::size_t pool_threads = 0;  // alive, busy or idle
    std::size_t idle = 0;          // pool threads waiting for work
    std::size_t queued = 0;        // tasks not yet picked up
    std::size_t dedicated = 0;     // StartThread threads alive
  };

  Executor();  // default Limits (a nested struct's initializers cannot be a default argument)
  explicit Executor(Limits limits);
  ~Executor();  // Shutdown(), then joins every thread
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues task for a pool thread. Fails ("executor stopped") after Shutdown(), or when no
  // thread exists and none can be started ("start thread: <text>"); never runs it on the
  // caller. When the pool is at its bound the task waits for a busy thread to free up.
  Status Post(Task task);
  // A thread of its own for work a library ties to one thread for its whole life (a libssh
  // session) or that blocks for a long time (a child's whole life). Fails with
  // "too many threads (N)" at max_dedicated, "start thread: <text>", or "executor stopped".
  Status StartThread(Task task);
  // Stops taking new work; queued tasks still run; joins pool and dedicated threads, so a
  // dedicated task must have been asked to end by then.
  void Shutdown();
  // Waits until nothing is queued or running on the pool.
  void WaitIdle();

  Stats GetStats() const;

 private:
  void PoolLoop(std::uint64_t id);
  void RunDedicated(std::uint64_t id, Task task);
  // Moves the calling thread's handle to exited_, to be joined by Post or Shutdown.
  void RetireLocked(std::uint64_t id);
  // Starts a thread running body, registered under a fresh id; throws std::system_error.
  void SpawnLocked(std::move_only_function<void(std::uint64_t)> body);

  const Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;               // a task was queued, or stopping
  std::condition_variable idle_cv_;               // the pool ran dry
  std::condition_variable done_cv_;               // a thread ended
  std::deque<Task> tasks_;                        // guarded by mu_
  std::size_t pool_threads_ = 0;                  // guarded by mu_
  std::size_t idle_ = 0;                          // guarded by mu_
  std::size_t running_ = 0;                       // guarded by mu_
  std::size_t dedicated_ = 0;                     // guarded by mu_
  bool stopping_ = false;                         // guarded by mu_
  std::uint64_t next_id_ = 0;                     // guarded by mu_
  std::map<std::uint64_t, std::thread> threads_;  // live threads, guarded by mu_
  std::vector<std::thread> exited_;               // ended, not yet joined; guarded by mu_
};

// Runs the tasks posted to it one at a time, in the order posted, on an Executor (a strand
// for blocking work). Destroying it waits for its queued tasks to finish.
class SerialQueue {
 public:
  explicit SerialQueue(Executor& executor);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Fails as Executor::Post does when the queue is not already draining.
  Status Post(Executor::Task task);

 private:
  struct State;
  // Runs queued tasks until none is left; one drain at a time per queue gives the ordering.
  static void Drain(const std::shared_ptr<State>& state);

  Executor& executor_;
  std::shared_ptr<State> state_;
};

}  // namespace orvel
