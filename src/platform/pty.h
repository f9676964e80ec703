// Pseudo-terminals: start a program on a new pseudo-terminal and change its window size.
//
// The child runs in a new session with the terminal as its controlling terminal, with default
// signal dispositions, an empty signal mask and no file descriptor of ours but the terminal.
// Thread safety: free functions without shared state.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/process.h"

namespace orvel::platform {

struct PtySize {
  int rows = 24;
  int cols = 80;
};

struct PtyChild {
  // Waits for and signals the child; its process group is the terminal's session.
  std::shared_ptr<Process> process;
  int master_fd = -1;  // non-blocking, close-on-exec; owned by the caller
};

struct PtyOptions {
  // Requires: non-empty. path is the program to run (absolute); argv[0] is what it sees as its
  // name (a leading "-" makes a shell a login shell).
  std::string path;
  std::vector<std::string> argv;
  // "NAME=value" entries set on top of the inherited environment (replacing a same-named one).
  std::vector<std::string> env;
  PtySize size;
};

// Starts the program on a new pseudo-terminal of the given size. Fails with
// "forkpty: <text>", or with "exec PATH: <text>" when the program cannot be run.
Result<PtyChild> StartOnPty(const PtyOptions& options);

// Sets the window size of the terminal whose master is fd; the foreground process group gets
// SIGWINCH.
Status SetPtySize(int master_fd, PtySize size);

// A descriptor that becomes readable once the process pid has ended (close-on-exec), or an
// error when the kernel offers none.
Result<int> OpenPidFd(int pid);

}  // namespace orvel::platform
