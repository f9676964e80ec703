#include "core/executor.h"

#include <system_error>
#include <utility>

namespace orvel {

namespace {

Error startThreadError(const std::system_error& e) {
  return Error("start thread: " + ErrnoText(e.code().value()), e.code().value());
}

}  // namespace

Executor::Executor() : Executor(Limits{}) {}

Executor::Executor(Limits limits) : limits_(limits) {}

Executor::~Executor() { Shutdown(); }

void Executor::SpawnLocked(std::move_only_function<void(std::uint64_t)> body) {
  const std::uint64_t id = next_id_++;
  // The new thread takes mu_ before it looks itself up, so the entry is in place by then.
  threads_.emplace(id, std::thread([this, id, body = std::move(body)]() mutable { body(id); }));
}

void Executor::RetireLocked(std::uint64_t id) {
  auto node = threads_.extract(id);
  if (!node.empty()) exited_.push_back(std::move(node.mapped()));
  done_cv_.notify_all();
}

Status Executor::Post(Task task) {
  std::vector<std::thread> reaped;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return Failf("executor stopped");
    reaped.swap(exited_);
    // Idle threads may already be claimed by tasks queued before this one.
    if (idle_ <= tasks_.size()) {
      if (pool_threads_ < limits_.max_threads) {
        try {
          SpawnLocked([this](std::uint64_t id) { PoolLoop(id); });
          ++pool_threads_;
        } catch (const std::system_error& e) {
          // A live thread will get to the task; with none it would wait forever.
          if (pool_threads_ == 0) {
            exited_.swap(reaped);
            return Fail(startThreadError(e));
          }
        }
      } else if (pool_threads_ == 0) {
        exited_.swap(reaped);
        return Failf("start thread: pool limit is {}", limits_.max_threads);
      }
    }
    tasks_.push_back(std::move(task));
  }
  work_cv_.notify_one();
  for (auto& t : reaped) t.join();
  return Ok();
}

void Executor::PoolLoop(std::uint64_t id) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    work_cv_.wait_for(lock, limits_.idle_timeout, [this] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (tasks_.empty()) break;  // idle for too long, or stopping with nothing left to run
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    ++running_;
    lock.unlock();
    task();
    task = nullptr;  // release captures before taking the lock again
    lock.lock();
    if (--running_ == 0 && tasks_.empty()) idle_cv_.notify_all();
  }
  --pool_threads_;
  RetireLocked(id);
}

Status Executor::StartThread(Task task) {
  std::vector<std::thread> reaped;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return Failf("executor stopped");
    if (dedicated_ >= limits_.max_dedicated) {
      return Failf("too many threads ({})", limits_.max_dedicated);
    }
    reaped.swap(exited_);
    try {
      SpawnLocked([this, task = std::move(task)](std::uint64_t id) mutable {
        RunDedicated(id, std::move(task));
      });
    } catch (const std::system_error& e) {
      exited_.swap(reaped);
      return Fail(startThreadError(e));
    }
    ++dedicated_;
  }
  for (auto& t : reaped) t.join();
  return Ok();
}

void Executor::RunDedicated(std::uint64_t id, Task task) {
  {
    // Wait for StartThread to register this thread before running anything.
    std::lock_guard lock(mu_);
  }
  task();
  task = nullptr;
  std::lock_guard lock(mu_);
  --dedicated_;
  RetireLocked(id);
}

void Executor::Shutdown() {
  std::vector<std::thread> joined;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    work_cv_.notify_all();
    done_cv_.wait(lock, [this] { return pool_threads_ == 0 && dedicated_ == 0; });
    joined.swap(exited_);
  }
  for (auto& t : joined) t.join();
}

void Executor::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [this] { return running_ == 0 && tasks_.empty(); });
}

Executor::Stats Executor::GetStats() const {
  std::lock_guard lock(mu_);
  return Stats{.pool_threads = pool_threads_,
               .idle = idle_,
               .queued = tasks_.size(),
               .dedicated = dedicated_};
}

struct SerialQueue::State {
  std::mutex mu;
  std::condition_variable drained_cv;
  std::deque<Executor::Task> tasks;  // guarded by mu
  bool draining = false;             // a drain task is posted or running; guarded by mu
};

SerialQueue::SerialQueue(Executor& executor)
    : executor_(executor), state_(std::make_shared<State>()) {}

SerialQueue::~SerialQueue() {
  std::unique_lock lock(state_->mu);
  state_->drained_cv.wait(lock, [this] { return !state_->draining; });
}

Status SerialQueue::Post(Executor::Task task) {
  Executor::Task dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->tasks.push_back(std::move(task));
    if (state_->draining) return Ok();
    // Posting under the lock keeps later producers queued behind this drain; the drain itself
    // takes the lock only on a pool thread.
    Status posted = executor_.Post([state = state_] { Drain(state); });
    if (posted) {
      state_->draining = true;
      return Ok();
    }
    dropped = std::move(state_->tasks.back());
    state_->tasks.pop_back();
    return Fail(posted.error());
  }
}

void SerialQueue::Drain(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mu);
  while (!state->tasks.empty()) {
    Executor::Task task = std::move(state->tasks.front());
    state->tasks.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
  state->draining = false;
  state->drained_cv.notify_all();
}

}  // namespace orvel
