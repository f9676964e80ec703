#include "daemon/io_runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace orvel::daemon {

struct IoRuntime::Guard {
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
};

IoRuntime::IoRuntime(Executor& executor)
    : executor_(executor), io_(std::make_unique<boost::asio::io_context>()) {}

IoRuntime::~IoRuntime() { Stop(); }

boost::asio::io_context& IoRuntime::Context() { return *io_; }

Status IoRuntime::Start(int threads) {
  if (!guard_) guard_ = std::make_unique<Guard>(Guard{boost::asio::make_work_guard(*io_)});
  for (int i = 0; i < threads; ++i) {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    Status st = executor_.StartThread([this] {
      io_->run();
      std::lock_guard lock(mu_);
      --running_;
      cv_.notify_all();
    });
    if (!st) {
      std::lock_guard lock(mu_);
      --running_;
      return Fail(Wrap("i/o threads", st.error()));
    }
  }
  return Ok();
}

void IoRuntime::Stop() {
  guard_.reset();
  io_->stop();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace orvel::daemon
