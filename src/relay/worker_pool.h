// WorkerPool: threads for request handlers, which may block for a long time and so must never
// run on an I/O thread. A thread is started whenever a task arrives and none is idle; threads
// are kept until the pool is destroyed, so their number is the peak of concurrent tasks.
// Thread safety: Submit() may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvel::relay {

class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  WorkerPool() = default;
  // Runs the tasks already submitted, then joins every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(Task task);
  // Waits until no task is queued or running.
  void WaitIdle();

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;  // guarded by mu_
  std::condition_variable idle_cv_;
  std::size_t idle_ = 0;              // guarded by mu_
  std::size_t running_ = 0;           // guarded by mu_
  bool stopping_ = false;             // guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_
};

}  // namespace orvel::relay
