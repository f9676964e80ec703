#include "mcp/protocol.h"

#include <boost/json/array.hpp>

#include <algorithm>

#include "core/json.h"

namespace orvel::mcp {

namespace bj = boost::json;

std::string_view NegotiateVersion(std::string_view requested) {
  const auto* found = std::find(std::begin(kVersions), std::end(kVersions), requested);
  return found == std::end(kVersions) ? kVersions[0] : *found;
}

std::string RpcResult(std::string_view id, std::string_view raw_result) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  out += id.empty() ? "null" : id;
  out += ",\"result\":";
  out += raw_result;
  out += "}";
  return out;
}

std::string RpcError(std::string_view id, std::int64_t code, std::string_view message) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  out += id.empty() ? "null" : id;
  out += ",\"error\":{\"code\":";
  out += std::to_string(code);
  out += ",\"message\":";
  json::AppendString(out, message);
  out += "}}";
  return out;
}

std::string ToolErrorResult(std::string_view text) {
  bj::object item;
  item["type"] = "text";
  item["text"] = text;
  bj::object result;
  result["content"] = bj::array{std::move(item)};
  result["isError"] = true;
  return json::Write(result);
}

bj::object ToolEntry(const CatalogueTool& tool, std::string description, bj::object input_schema) {
  bj::object entry;
  entry["name"] = tool.name;
  entry["description"] = std::move(description);
  entry["inputSchema"] = std::move(input_schema);
  // A tool that is not read-only counts as destructive unless it says otherwise, so the hint
  // is only worth sending for the tools that only add.
  bj::object annotations;
  if (tool.read_only) {
    annotations["readOnlyHint"] = true;
  } else if (!tool.destructive) {
    annotations["destructiveHint"] = false;
  }
  if (!annotations.empty()) entry["annotations"] = std::move(annotations);
  return entry;
}

}  // namespace orvel::mcp
