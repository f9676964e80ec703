// ProcessManager: the daemon's background processes, each with the newest megabyte of its
// output, started by process_start and observed and stopped by the other process tools.
//
// Each process runs "/bin/sh -c COMMAND" in its own session and process group; standard output
// and standard error share one pipe into the process's RingBuffer, copied by one waiter per
// process on a dedicated thread of the Executor (bounded by its max_dedicated). Processes outlive
// the manager: destroying it stops collecting their output but signals none of them (like the
// daemon's exit, after which they run on unobserved). Thread safety: all methods may be called from
// any thread. Lock order: the manager's mu_ may be held while a record's lock is taken, never the
// other way round.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/executor.h"
#include "core/result.h"
#include "tools/process/ring_buffer.h"

namespace orvel {
class Logger;
}  // namespace orvel

namespace orvel::platform {
class Process;
}  // namespace orvel::platform

namespace orvel::tools {

// One record as the tools show it; JSON members in this order.
struct ProcessInfo {
  std::string id;
  std::string label;
  std::string command;
  std::string cwd;
  int pid = 0;
  bool running = false;
  int exit_code = 0;  // 0 while running; the exit code, or -1 when a signal ended it
  SystemTime started_at;
};

// {"id":..,"label":..,"command":..,"cwd":..,"pid":..,"running":..,"exitCode":..,
//  "startedAt": RFC 3339 local time with seconds}
void AppendProcessInfoJson(std::string& out, const ProcessInfo& info);

class ProcessManager {
 public:
  struct Options {
    std::function<SystemTime()> now = [] { return std::chrono::system_clock::now(); };
    // How long Stop waits after the polite stop before the forced one.
    std::chrono::steady_clock::duration stop_grace = std::chrono::seconds(5);
    std::size_t buffer_size = 1 << 20;
    // Runs the waiters; must outlive the manager. Null: the manager keeps an executor of its own.
    Executor* executor = nullptr;
    // Ended records kept for process_list and process_logs; beyond it the oldest ended go.
    std::size_t max_ended = 100;
  };

  ProcessManager();
  explicit ProcessManager(Options options);
  // Stops collecting output and waits for the waiters to end; the processes keep running.
  ~ProcessManager();
  ProcessManager(const ProcessManager&) = delete;
  ProcessManager& operator=(const ProcessManager&) = delete;

  // Starts COMMAND in `cwd` (empty: the daemon's current directory) and gives its id, "p1",
  // "p2", ... Fails with "start process: %w".
  Result<std::string> Start(std::string_view label, std::string_view command, std::string_view cwd);
  // Every record after Cleanup, in no fixed order.
  std::vector<ProcessInfo> List();
  // The last `tail` lines of the output, or all of it when tail < 1.
  // Fails with "process %q not found".
  Result<std::string> Logs(std::string_view id, int tail);
  // SIGTERM to the group, SIGKILL after the grace period; returns once the process has ended
  // (at once when it already has). Fails with "process %q not found".
  Status Stop(std::string_view id);
  // Forgets ended processes that started more than 30 minutes ago, and the oldest ended beyond
  // Options::max_ended; gives how many. Start also keeps to max_ended.
  int Cleanup();
  std::optional<ProcessInfo> Get(std::string_view id);
  // One INFO record "process left running" (id, pid, command) per process still running, in
  // start order: at the daemon's exit, so the user learns what runs on without it.
  void LogLeftRunning(Logger& log);

 private:
  struct ManagedProcess;

  std::shared_ptr<ManagedProcess> find(std::string_view id);
  static void WaitProcess(const std::shared_ptr<ManagedProcess>& record);
  static void TermProcess(platform::Process& process);
  static void KillProcess(platform::Process& process);
  // Forgets the ended records beyond the newest `keep` ended ones. Requires: mu_ held.
  void dropEndedLocked(std::size_t keep);

  const Options options_;
  std::unique_ptr<Executor> own_executor_;  // when the options name none
  Executor* executor_ = nullptr;
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<ManagedProcess>, std::less<>> processes_;  // mu_
  int counter_ = 0;                                                                // mu_
};

}  // namespace orvel::tools
