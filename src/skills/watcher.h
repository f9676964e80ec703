// Keeps the skill list current between requests: watches the skill roots (and their parents,
// so a root created later is seen), waits until changes settle, then calls the change
// function; also calls it at a fixed period whatever happens. Events are only hints: every
// reading request rescans anyway, so a lost or unwatchable folder changes nothing but delay.
// Thread safety: SetPaths, Start and Stop may be called from any thread, but not from the
// change function. The change function runs on the watcher's own loop thread (taken from the
// executor), one call at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/executor.h"
#include "core/logger.h"
#include "core/result.h"
#include "platform/file_watcher.h"

namespace orvel::skills {

class Watcher {
 public:
  struct Options {
    std::shared_ptr<Logger> log;
    std::function<void()> on_change;
    Executor* executor = nullptr;  // required; lends the loop thread
    std::chrono::milliseconds debounce{200};
    std::chrono::milliseconds period{std::chrono::minutes(5)};
  };

  // Creates the notifier (its error is returned); watches nothing and calls nothing yet.
  static Result<std::unique_ptr<Watcher>> New(Options options);
  ~Watcher();  // Stop()
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Makes the watched set equal to the cleaned paths plus their link-resolved forms. A path
  // that does not exist yet stays out (a later call tries again); one that exists but is not
  // a directory counts as watched without a kernel watch.
  void SetPaths(const std::vector<std::string>& paths);
  // Starts the loop thread. Fails when the executor cannot lend one.
  Status Start();
  // Ends the loop (after a change call in progress returns) and the notifier. Idempotent.
  void Stop();

  // The paths in the watched set, sorted.
  std::vector<std::string> Paths() const;

 private:
  explicit Watcher(Options options) : options_(std::move(options)) {}
  void onEvent(const platform::FileEvent& event);
  void loop();

  const Options options_;

  mutable std::mutex mu_;
  std::unique_ptr<platform::FileWatcher> notifier_;  // guarded by mu_; null once stopped
  std::map<std::string, bool> paths_;  // watched set; true when the kernel watches it; by mu_

  std::mutex loop_mu_;
  std::condition_variable loop_cv_;
  bool event_pending_ = false;  // guarded by loop_mu_
  bool stopping_ = false;       // guarded by loop_mu_
  bool running_ = false;        // loop thread started and not yet ended; guarded by loop_mu_
};

}  // namespace orvel::skills
