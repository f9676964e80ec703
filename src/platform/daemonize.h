// This process as a long-running service: its own executable and id, starting a copy of a
// program that outlives us, leaving the terminal, and the mode of the files it creates.
// Thread safety: SelfExecutable, CurrentProcessId and SpawnDetached may be called from any
// thread; DetachFromTerminal and RestrictNewFilesToOwner change process-wide state and belong
// at start-up, before other threads use the standard streams or create files.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"

namespace orvel::platform {

// The absolute path of the running program. Fails with "readlink /proc/self/exe: <text>".
Result<std::string> SelfExecutable();

int CurrentProcessId();

struct DetachedOptions {
  // Requires: non-empty. argv[0] without a "/" is looked up on PATH.
  std::vector<std::string> argv;
  // Standard output and standard error are appended to this file (created with output_mode
  // when missing). Empty, or a file that cannot be opened, means /dev/null: the child matters
  // more than its output.
  std::string output_path;
  int output_mode = 0644;
};

// Starts a program that is not tied to us: in a session of its own (no controlling terminal,
// no signals from our terminal), standard input from /dev/null, default signal dispositions,
// an empty signal mask and none of our file descriptors. It is not waited on, but it is reaped
// when it ends, so no zombie is left behind however long we run. Returns its pid.
// Fails with "fork/exec PROGRAM: <text>", or the PATH lookup error.
Result<int> SpawnDetached(const DetachedOptions& options);

// For a daemon started from a terminal: leaves the terminal's session when it can (a process
// group leader cannot) and points standard input and output at /dev/null. Standard error stays:
// it carries what no logger can (a crash report).
void DetachFromTerminal();

// Files and directories created from now on get no permissions for group and others.
void RestrictNewFilesToOwner();

}  // namespace orvel::platform
