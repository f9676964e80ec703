#include "tools/registry.h"

#include <mutex>

#include "core/base64.h"
#include "core/json.h"

namespace orvel::tools {

void ToolRegistry::Register(std::shared_ptr<ToolExecutor> tool) {
  std::string name = tool->Name();
  std::unique_lock lock(mu_);
  tools_[std::move(name)] = std::move(tool);
}

Result<std::string> ToolRegistry::Execute(const Context& ctx, std::string_view name,
                                          std::string_view raw_args) const {
  std::shared_ptr<ToolExecutor> tool;
  {
    std::shared_lock lock(mu_);
    auto it = tools_.find(name);
    if (it == tools_.end()) return Failf("unknown tool: {}", name);
    tool = it->second;
  }
  return tool->Execute(ctx, raw_args);
}

std::vector<ToolInfo> ToolRegistry::ListTools() const {
  std::shared_lock lock(mu_);
  std::vector<ToolInfo> out;
  out.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) out.push_back({name, tool->RequiredCapability()});
  return out;
}

std::string TextResult(std::string_view text) {
  std::string out = R"({"content":[{"text":)";
  json::AppendString(out, text);
  out += R"(,"type":"text"}]})";
  return out;
}

std::string ImageResult(std::string_view bytes, std::string_view mime_type) {
  std::string out = R"({"content":[{"data":")";
  out += Base64Encode(bytes);
  out += R"(","mimeType":)";
  json::AppendString(out, mime_type);
  out += R"(,"type":"image"}]})";
  return out;
}

Result<boost::json::object> ParseArgs(std::string_view raw_args, std::string_view type_name) {
  return json::ParseObject(raw_args, type_name);
}

}  // namespace orvel::tools
