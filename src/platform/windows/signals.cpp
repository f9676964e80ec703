#include "platform/signals.h"

#include <windows.h>

#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <thread>

namespace orvel::platform {

// The POSIX numbers: Process maps them to console events and TerminateProcess.
const int kSignalInterrupt = 2;
const int kSignalTerminate = 15;
const int kSignalKill = 9;

// Writes to a closed pipe fail with an error on Windows; there is no signal to ignore.
void IgnoreBrokenPipe() {}

// Windows keeps a child's exit code for whoever holds its handle; nothing to restore.
void RestoreChildExitSignal() {}

namespace {

// The console events arrive on a thread the system creates for each; they are queued for the
// delivery thread so the callback runs on one thread, one call at a time.
struct Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string_view> names;  // guarded by mu
  bool stopping = false;               // guarded by mu
};

Queue* g_queue = nullptr;  // guarded by g_queue_mu
std::mutex g_queue_mu;

BOOL WINAPI onConsoleEvent(DWORD event) {
  std::string_view name;
  switch (event) {
    case CTRL_C_EVENT:
      name = "interrupt";
      break;
    case CTRL_BREAK_EVENT:
      name = "terminated";  // what a supervisor sends for the polite stop
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      name = "hangup";
      break;
    default:
      return FALSE;
  }
  std::lock_guard lock(g_queue_mu);
  if (g_queue == nullptr) return FALSE;
  {
    std::lock_guard queue_lock(g_queue->mu);
    g_queue->names.push_back(name);
  }
  g_queue->cv.notify_one();
  return TRUE;  // handled: the process is not ended by the default handler
}

}  // namespace

struct StopSignals::Impl {
  Queue queue;
  std::thread thread;
};

Result<std::unique_ptr<StopSignals>> StopSignals::Start(Callback callback) {
  auto impl = std::make_unique<Impl>();
  {
    std::lock_guard lock(g_queue_mu);
    if (g_queue != nullptr) return Failf("stop signals are already being watched");
    g_queue = &impl->queue;
  }
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  Queue* queue = &impl->queue;
  impl->thread = std::thread([queue, callback = std::move(callback)] {
    std::unique_lock lock(queue->mu);
    for (;;) {
      queue->cv.wait(lock, [&] { return queue->stopping || !queue->names.empty(); });
      if (queue->stopping) return;
      const std::string_view name = queue->names.front();
      queue->names.pop_front();
      lock.unlock();
      callback(name);
      lock.lock();
    }
  });
  return std::unique_ptr<StopSignals>(new StopSignals(std::move(impl)));
}

StopSignals::StopSignals(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StopSignals::~StopSignals() {
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  {
    std::lock_guard lock(g_queue_mu);
    g_queue = nullptr;
  }
  {
    std::lock_guard lock(impl_->queue.mu);
    impl_->queue.stopping = true;
  }
  impl_->queue.cv.notify_one();
  impl_->thread.join();
}

}  // namespace orvel::platform
