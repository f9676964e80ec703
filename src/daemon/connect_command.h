// `orvel connect` as the command line asks for it: the foreground daemon or its detached start.
// The program entry puts this into the command tree; the daemon knows nothing of the tree.
// Thread safety: called once, on the main thread, and owns the process while it runs.
#pragma once

#include "core/result.h"

namespace orvel::daemon {

struct ConnectOptions {
  bool detach = false;    // start a detached copy (--daemon); wins over headless
  bool headless = false;  // no console, no log on standard output (--headless)
};

// RunDaemonized() when detach is set, RunConnect(headless) otherwise.
Status RunConnectCommand(const ConnectOptions& options);

}  // namespace orvel::daemon
