#include "relay/worker_pool.h"

#include <system_error>

namespace orvel::relay {

WorkerPool::~WorkerPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

void WorkerPool::Submit(Task task) {
  std::unique_lock lock(mu_);
  tasks_.push_back(std::move(task));
  // Idle threads may already have been claimed by earlier tasks still in the queue.
  if (idle_ < tasks_.size()) {
    try {
      threads_.emplace_back([this] { loop(); });
    } catch (const std::system_error&) {
      // Out of threads: the task waits in the queue for a thread that is already there. With
      // none at all it would never run, so the caller runs it.
      if (threads_.empty()) {
        Task now = std::move(tasks_.back());
        tasks_.pop_back();
        ++running_;
        lock.unlock();
        now();
        now = nullptr;
        lock.lock();
        if (--running_ == 0 && tasks_.empty()) idle_cv_.notify_all();
        return;
      }
    }
  }
  lock.unlock();
  cv_.notify_one();
}

void WorkerPool::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [this] { return running_ == 0 && tasks_.empty(); });
}

void WorkerPool::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (tasks_.empty()) return;  // stopping, and nothing left to run
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    ++running_;
    lock.unlock();
    task();
    task = nullptr;  // release captures before taking the lock again
    lock.lock();
    if (--running_ == 0 && tasks_.empty()) idle_cv_.notify_all();
  }
}

}  // namespace orvel::relay
