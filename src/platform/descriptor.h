// Reads, writes and closing for the descriptors the platform layer hands out (pipe ends of
// children, pseudo-terminal masters), for callers that run their own poll loop over them.
// Thread safety: free functions without shared state.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/result.h"

namespace orvel::platform {

// Up to size bytes; 0 at end of file. EINTR is retried; with nothing to read on a
// non-blocking descriptor the error's sys_errno is EAGAIN. Errors: "read: <text>".
Result<std::size_t> ReadFd(int fd, char* buf, std::size_t size);
// Some of data. Errors: "write: <text>" (EAGAIN as for ReadFd; EPIPE once the reader has
// gone, provided IgnoreBrokenPipe (signals.h) was called).
Result<std::size_t> WriteFd(int fd, std::string_view data);
// True for the error of a read or write that would have blocked.
bool WouldBlock(const Error& e);
void CloseFd(int fd);

// poll(2) event bits, for libraries whose event loops take them (libssh's ssh_event).
extern const short kPollReadable;
extern const short kPollWritable;

}  // namespace orvel::platform
