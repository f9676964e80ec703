// IoRuntime: the daemon's one io_context for network I/O and the fixed set of threads that run
// it (started through the Executor, like every other thread of the daemon). The relay client
// and the health server each keep their state on a strand of it.
// Thread safety: Start and Stop are called by the owner; Context() may be used from any thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/executor.h"
#include "core/result.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace orvel::daemon {

class IoRuntime {
 public:
  explicit IoRuntime(Executor& executor);
  ~IoRuntime();  // Stop()
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;

  boost::asio::io_context& Context();

  // Starts threads that run the context until Stop. Fails with "i/o threads: <cause>"
  // (the threads already started keep running until Stop).
  Status Start(int threads);
  // Stops the context and waits for its threads. Requires: the users of the context have
  // finished with it (a handler that is still queued is dropped, not run).
  void Stop();

 private:
  struct Guard;
  Executor& executor_;
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<Guard> guard_;  // keeps run() from returning while idle
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;  // guarded by mu_
};

}  // namespace orvel::daemon
