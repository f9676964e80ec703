// Who is at the other end of a local (Unix domain) socket, and directories only their owner
// can enter: what a per-user channel between two copies of a program needs so that another
// user on the machine can neither take its name nor talk to it.
// Thread safety: free functions; call from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"

namespace orvel::platform {

std::uint32_t CurrentUserId();

// The user id of the process connected to the local socket fd. Errors: "peer credentials: ...".
Result<std::uint32_t> LocalPeerUserId(int fd);

// Creates path (one level, mode 0700) when it is missing. Fails unless it then is a directory
// (not a link) owned by the current user without any access for group or others:
// "PATH is not a private directory".
Status EnsurePrivateDir(const std::string& path);

}  // namespace orvel::platform
