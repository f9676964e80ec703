// Pieces of the Model Context Protocol that both MCP faces of the tools share: the relay's
// HTTP endpoint and `orvel mcp serve` on standard input and output. Both answer with the same
// protocol versions, the same JSON-RPC shapes and the same tool entries.
// Thread safety: plain functions.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "mcp/catalogue.h"

namespace orvel::mcp {

// Protocol versions spoken, newest first.
inline constexpr std::string_view kVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                 "2024-11-05"};

// The version to answer "initialize" with: the client's when spoken here, else the newest.
std::string_view NegotiateVersion(std::string_view requested);

// A JSON-RPC response with a raw id ("null" when empty) and a raw result.
std::string RpcResult(std::string_view id, std::string_view raw_result);
std::string RpcError(std::string_view id, std::int64_t code, std::string_view message);

// A tool result that reports a failure to the model rather than to the client program:
// {"content":[{"type":"text","text":TEXT}],"isError":true}
std::string ToolErrorResult(std::string_view text);

// The "tools/list" entry of a catalogue tool, with the given description and input schema
// (callers may extend both) and its read-only or destructive annotations.
boost::json::object ToolEntry(const CatalogueTool& tool, std::string description,
                              boost::json::object input_schema);

}  // namespace orvel::mcp
