// Runs a short-lived probe program: stdin from /dev/null, stderr discarded, stdout captured or
// discarded, in a session of its own (so never with a controlling terminal), with the default
// signal dispositions and an empty signal mask whatever the daemon has set.
// Thread safety: free functions; safe to call from several threads at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace orvel::capabilities {

struct ChildOutcome {
  bool started = false;    // false when the program could not be started
  bool succeeded = false;  // exited on its own with status 0
  bool timed_out = false;  // killed (with its whole process group) at the limit
  std::string output;      // stdout, when captured
};

// argv[0] is looked up on PATH. Without a limit the call waits as long as the program runs.
ChildOutcome RunChild(const std::vector<std::string>& argv, bool capture_stdout,
                      std::optional<std::chrono::milliseconds> limit = std::nullopt);

// The first regular, executable file named `name` in the directories of PATH, or "".
std::string FindOnPath(const std::string& name);

}  // namespace orvel::capabilities
