// The browser tools' descriptions and input schemas: the extension's own tools.json, compiled
// in, so the extension, the daemon's catalogue and the relay's MCP tool list cannot disagree.
#pragma once

#include <string_view>

namespace orvel::mcp {

// A JSON array of {"name", "readOnly", "description", "inputSchema"}, in registration order.
std::string_view BrowserToolsJson();

}  // namespace orvel::mcp
