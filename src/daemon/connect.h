// `orvel connect`: the daemon's body and its detached start.
// Thread safety: each is called once, on the main thread, and owns the process while it runs.
#pragma once

#include "core/result.h"

namespace orvel::daemon {

// The port of the health endpoint unless ORVEL_HEALTH_PORT names another (a test seam, so
// daemons under test can run side by side).
inline constexpr int kHealthPort = 8082;

// Runs the daemon in the foreground until SIGINT, SIGTERM or SIGHUP, or until the relay client
// fails. Succeeds after an orderly stop and when another daemon already runs for this state
// directory (after saying so on standard error). headless: nothing on standard output, log
// lines only in daemon.log, and detached from the terminal's session.
Status RunConnect(bool headless);

// Starts `orvel connect --headless` as a detached child with its output appended to
// daemon.log, writes its PID file and prints "Daemon started (PID: %d)" in green.
Status RunDaemonized();

}  // namespace orvel::daemon
