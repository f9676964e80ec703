#include "relayserver/db_thread.h"

#include <future>
#include <memory>

namespace orvel::relayserver {

DbThread::DbThread() : thread_([this] { run(); }) {}

DbThread::~DbThread() { Stop(); }

void DbThread::Post(Job job) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      queue_.push_back(std::move(job));
      wake_.notify_one();
      return;
    }
  }
  job();
}

void DbThread::Flush() {
  // Shared: the job may still be inside set_value when the wait below returns.
  auto done = std::make_shared<std::promise<void>>();
  auto ran = done->get_future();
  Post([done] { done->set_value(); });
  ran.wait();
}

std::size_t DbThread::Queued() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void DbThread::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake_.notify_one();
  }
  std::call_once(joined_, [this] { thread_.join(); });
}

void DbThread::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left to run
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // whatever the job holds goes before the next one starts
    lock.lock();
  }
}

}  // namespace orvel::relayserver
