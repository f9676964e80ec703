// The outputs of the daemon logger: core's Logger writes to LogSinks and opens nothing itself,
// so the log file and the descriptors it writes to are opened here.
// Thread safety: free functions; a sink is called by one logger under its lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/logger.h"
#include "core/result.h"
#include "platform/files.h"

namespace orvel::platform {

// A logger output appending to descriptor `fd`, one write per line; the descriptor stays the
// caller's.
std::shared_ptr<LogSink> DescriptorSink(int fd);

// Opens `path` for appending, creating it with `mode` (reduced by the umask). The sink owns
// the file. With rotate_at, a line that would take the file past that many bytes first moves
// it to PATH.1 (replacing the one there) and starts a new PATH; a file that cannot be moved or
// made goes on growing. Errors: "open PATH: ...".
Result<std::shared_ptr<LogSink>> OpenLogFile(const std::string& path, FileMode mode,
                                             std::uint64_t rotate_at = 0);

struct LogFileModes {
  FileMode dir = 0755;   // for the log file's directory when it is missing
  FileMode file = 0644;  // for the log file when it is missing
};

// A logger appending to the file at `path` (its directory created when missing; rotated at
// rotate_at bytes as OpenLogFile does) and, when `to_stdout`, writing to standard output. An
// output that cannot be opened is skipped; with none, lines are dropped.
std::shared_ptr<Logger> OpenLogger(const std::string& path, bool to_stdout, LogFileModes modes = {},
                                   std::uint64_t rotate_at = 0);

// A logger writing to the given descriptors (not owned). For tests and tools.
std::shared_ptr<Logger> DescriptorLogger(const std::vector<int>& fds);

}  // namespace orvel::platform
