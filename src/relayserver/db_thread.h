// The one thread that runs the relay's SQLite statements, so that a statement waiting for a
// busy database (up to the store's 5 s busy timeout) holds up no network thread.
//
// Jobs run one at a time in the order they were posted: a remote's handshake writes land
// before any request that was read after them, as they did when they ran in line. SQLite
// serialises writers and the store serialises its connection anyway, so more threads would
// only wait on each other.
// Thread safety: Post, Flush and Stop may be called from any thread; Flush and Stop not from
// inside a job.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace orvel::relayserver {

class DbThread {
 public:
  using Job = std::move_only_function<void()>;

  DbThread();
  // Stops, running what is still queued.
  ~DbThread();
  DbThread(const DbThread&) = delete;
  DbThread& operator=(const DbThread&) = delete;

  // Queues the job. Once stopped, the job runs at once on the caller's thread.
  void Post(Job job);
  // Returns once every job posted before the call has run.
  void Flush();
  // How many jobs wait behind the one running, if any.
  std::size_t Queued();
  // Runs what is queued, then ends the thread. Later calls do nothing.
  void Stop();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job> queue_;  // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  std::once_flag joined_;
  std::thread thread_;
};

}  // namespace orvel::relayserver
