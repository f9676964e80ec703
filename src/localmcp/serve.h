// The body of `orvel mcp serve`: this machine's tools over MCP on standard input and output.
// Thread safety: called once, on the main thread.
#pragma once

#include <string>

#include "core/result.h"

namespace orvel::localmcp {

struct ServeFlags {
  std::string workspace;  // --workspace; empty: the current directory
  std::string tools;      // --tools; empty: every family
};

// Returns when the client closes standard input. A stop signal ends the process once the
// running calls have been cancelled and answered. Errors (before serving): the workspace is
// not a directory, an unknown tool family, a configuration that does not load.
Status Serve(const ServeFlags& flags);

}  // namespace orvel::localmcp
