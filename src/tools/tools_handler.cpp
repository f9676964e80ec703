#include "tools/tools_handler.h"

#include "core/json.h"

namespace orvel::tools {
namespace {

struct CallParams {
  std::string name;
  std::string_view arguments;  // raw, empty when absent
};

bool isNullLiteral(std::string_view raw) {
  const size_t begin = raw.find_first_not_of(" \t\r\n");
  const size_t end = raw.find_last_not_of(" \t\r\n");
  return begin != std::string_view::npos && raw.substr(begin, end - begin + 1) == "null";
}

// "arguments" stays undecoded: the tool decodes it. Null params leave both members empty.
Result<CallParams> decodeCallParams(std::string_view raw) {
  CallParams params;
  if (isNullLiteral(raw)) return params;
  const size_t first = raw.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || raw[first] != '{') {
    return Fail(json::ParseObject(raw, "ToolsCallParams").error());
  }
  auto members = json::ScanObject(raw);
  if (!members) return Fail(members.error());
  for (const auto& m : *members) {  // the last duplicate wins
    if (m.key == "arguments") {
      params.arguments = m.raw;
    } else if (m.key == "name") {
      auto v = json::Parse(m.raw);
      if (!v) return Fail(v.error());
      if (v->is_null()) continue;
      if (!v->is_string()) {
        return Failf("json: cannot unmarshal {} into field name of type string",
                     json::KindName(*v));
      }
      params.name = std::string(v->get_string());
    }
  }
  return params;
}

std::string listResult(const std::vector<ToolInfo>& tools) {
  std::string out = R"({"tools":[)";
  for (size_t i = 0; i < tools.size(); ++i) {
    if (i > 0) out += ',';
    out += R"({"name":)";
    json::AppendString(out, tools[i].name);
    out += R"(,"requiredCapability":)";
    json::AppendString(out, tools[i].required_capability);
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace

std::optional<jsonrpc::JsonRpcResponse> ToolsHandler::Handle(
    const Context& ctx, const jsonrpc::JsonRpcRequest& req) const {
  if (req.method == "tools/list") {
    return jsonrpc::ResultResponse(req, listResult(registry_->ListTools()));
  }
  if (req.method == "tools/call") {
    auto params = decodeCallParams(req.params);
    if (!params) {
      return jsonrpc::ErrorResponse(req, jsonrpc::kInvalidParams,
                                    jsonrpc::InvalidParams(params.error().message()));
    }
    auto result = registry_->Execute(ctx, params->name, params->arguments);
    if (!result)
      return jsonrpc::ErrorResponse(req, jsonrpc::kServerError, result.error().message());
    // A result that is not JSON could not be written to the relay, and the call would never be
    // answered: report it instead.
    auto compact = json::IsCompact(*result);
    if (!compact) {
      return jsonrpc::ErrorResponse(req, jsonrpc::kInternalError, compact.error().message());
    }
    auto response = jsonrpc::ResultResponse(req, std::move(*result));
    response.result_compact = *compact;  // checked once here, not again when it is written
    return response;
  }
  return jsonrpc::ErrorResponse(req, jsonrpc::kMethodNotFound,
                                jsonrpc::UnknownToolsMethod(req.method));
}

}  // namespace orvel::tools
