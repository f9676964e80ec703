// Registration and status commands: `orvel remote init|list|refresh|unregister`,
// `orvel mcp config` and `orvel status`. They read config.json and remote.json
// (state/state.h) and ask the backend through api::Client.
// Thread safety: each function runs on the calling thread.
#pragma once

#include <functional>
#include <istream>
#include <ostream>
#include <string>

#include "core/result.h"

namespace orvel::cli {

inline constexpr std::string_view kNotAuthenticated = "not authenticated. Run: orvel auth login";
inline constexpr std::string_view kNoRemote = "no remote configured. Run: orvel remote init";

// Registers this machine under its host name and writes remote.json afresh.
Status RemoteInit(std::ostream& out);
Status RemoteList(std::ostream& out);
// Rewrites the relay URL in remote.json when the backend still knows the remote.
Status RemoteRefresh(std::ostream& out);
// Asks for confirmation on `in`, deletes the remote at the backend, then removes remote.json.
// A deletion the backend refuses fails the command and keeps remote.json, so that the remote's
// secret is never left live at the service while the machine forgets it; a remote the backend
// no longer knows counts as deleted.
Status RemoteUnregister(std::istream& in, std::ostream& out);
// Prints the MCP client configuration for the stored relay URL and key.
Status McpConfig(std::ostream& out);

struct StatusOptions {
  // Whether the daemon's single-instance lock is held right now. A PID file alone can name a
  // process that ended long ago and whose id now belongs to another program.
  std::function<bool()> daemon_lock_held;  // empty: the PID check alone
};

// `orvel status`: the local daemon, then this remote as the backend sees it.
Status ShowStatus(std::ostream& out, const StatusOptions& options = {});

}  // namespace orvel::cli
