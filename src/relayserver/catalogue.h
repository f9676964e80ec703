// The relay serves the shared MCP catalogue (mcp/catalogue.h) under its own names.
#pragma once

#include "mcp/catalogue.h"

namespace orvel::relayserver {

using mcp::Catalogue;
using mcp::CatalogueTool;

}  // namespace orvel::relayserver
