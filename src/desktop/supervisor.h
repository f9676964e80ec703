// The daemon `orvel` as the desktop program's child: started with "connect --headless" when it
// does not answer its health endpoint, stopped politely (SIGTERM, a bounded wait, then SIGKILL)
// so that its ordered shutdown runs, and its own service commands run for copies outside our
// control. There is no watcher: a daemon that died is started again by the next Start.
// Thread safety: Start and Stop serialise on one lock held for the whole start or stop. The
// child is a QProcess, so Start and Stop must run on the thread that created the Supervisor
// (the event-loop thread); RunCommand and Healthy may run on any thread.
#pragma once

#include <QProcess>
#include <QStringList>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "core/result.h"

namespace orvel::desktop {

inline constexpr std::string_view kHealthUrl = "http://127.0.0.1:8082/health";

struct SupervisorOptions {
  std::string daemon_path;  // `orvel` beside the desktop program
  std::string health_url = std::string(kHealthUrl);
  std::chrono::milliseconds probe_limit{600};
  // How long the daemon gets for its ordered shutdown before it is killed.
  std::chrono::milliseconds stop_wait{10'000};
  // Limit of the short commands ("service stop", "service uninstall").
  std::chrono::milliseconds command_limit{60'000};
};

// The result of a short command: its exit code, or why it did not run to the end.
struct CommandOutcome {
  int exit_code = -1;
  bool timed_out = false;
  std::string output;  // standard output and error, merged
};

class Supervisor {
 public:
  explicit Supervisor(SupervisorOptions options);
  // Ends a child still running the polite way (as Stop, without "service stop").
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  const std::string& DaemonPath() const { return options_.daemon_path; }
  bool DaemonExists() const;

  // A GET of the health URL answered 200-299 within the probe limit.
  bool Healthy() const;
  // Succeeds at once when the daemon answers or our child still runs; otherwise starts a new
  // child. Errors: "Bundled daemon not found at PATH", "Failed to start daemon: TEXT".
  Status Start();
  // Stops our child (if any), then runs "service stop" when the executable exists. Never fails.
  void Stop();
  // Whether a child of ours runs now.
  bool ChildRunning();

  // Runs the daemon executable with args (standard input from /dev/null), waits up to limit,
  // kills it there. A missing executable or a failed start is an error.
  Result<CommandOutcome> RunCommand(const QStringList& args, std::chrono::milliseconds limit) const;

 private:
  void stopChildLocked();

  const SupervisorOptions options_;
  std::mutex mu_;
  std::unique_ptr<QProcess> child_;  // guarded by mu_
};

}  // namespace orvel::desktop
