// The relay checks tool arguments with the shared checker (mcp/arguments.h).
#pragma once

#include "mcp/arguments.h"

namespace orvel::relayserver {

using mcp::CheckArguments;

}  // namespace orvel::relayserver
