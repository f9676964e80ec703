#include "tools/registry.h"

#include <algorithm>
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

std::size_t JsonTextPrefix(std::string_view text, std::size_t limit) {
  // Escaped a piece at a time, so a long text costs no copy of its own size; a piece that does
  // not fit whole is taken a character at a time.
  constexpr std::size_t kPiece = 4096;
  std::string buf;
  auto cost = [&buf](std::string_view piece) {
    buf.clear();
    json::AppendString(buf, piece);
    return buf.size() - 2;
  };
  // A piece never splits a UTF-8 sequence: continuation bytes stay with their lead byte.
  auto boundary = [&text](std::size_t at) {
    while (at < text.size() && at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) {
      --at;
    }
    return at;
  };
  std::size_t pos = 0, used = 0;
  while (pos < text.size()) {
    std::size_t end = boundary(std::min(text.size(), pos + kPiece));
    if (end <= pos) end = std::min(text.size(), pos + kPiece);
    const std::size_t c = cost(text.substr(pos, end - pos));
    if (used + c <= limit) {
      used += c;
      pos = end;
      continue;
    }
    while (pos < end) {
      std::size_t next = pos + 1;
      while (next < end && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
      const std::size_t one = cost(text.substr(pos, next - pos));
      if (used + one > limit) return pos;
      used += one;
      pos = next;
    }
  }
  return pos;
}

std::string TextResult(std::string_view text) {
  std::string out;
  // Room for some escapes and for the response around the result (see EncodeResponse), so a
  // whole file is neither copied again on growth nor when it becomes the frame.
  out.reserve(text.size() + text.size() / 16 + 160);
  out = R"({"content":[{"text":)";
  json::AppendString(out, text);
  out += R"(,"type":"text"}]})";
  return out;
}

std::string Base64TextResult(std::string_view bytes) {
  constexpr std::string_view head = R"({"content":[{"text":")";
  constexpr std::string_view tail = R"(","type":"text"}]})";
  std::string out;
  // The alphabet needs no escaping in JSON. Spare room for the response around it.
  out.reserve(head.size() + (bytes.size() + 2) / 3 * 4 + tail.size() + 128);
  out += head;
  Base64EncodeTo(out, bytes);
  out += tail;
  return out;
}

std::string ImageResult(std::string_view bytes, std::string_view mime_type) {
  std::string out = R"({"content":[{"data":")";
  Base64EncodeTo(out, bytes);
  out += R"(","mimeType":)";
  json::AppendString(out, mime_type);
  out += R"(,"type":"image"}]})";
  return out;
}

Result<boost::json::object> ParseArgs(std::string_view raw_args, std::string_view type_name) {
  return json::ParseObject(raw_args, type_name);
}

}  // namespace orvel::tools
