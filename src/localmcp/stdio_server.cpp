#include "localmcp/stdio_server.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/json.h"
#include "jsonrpc/jsonrpc.h"
#include "mcp/arguments.h"
#include "mcp/protocol.h"

namespace orvel::localmcp {
namespace {

namespace bj = boost::json;

constexpr std::int64_t kInvalidRequest = -32600;

struct Family {
  std::string_view name;
  std::vector<std::string_view> prefixes;  // a tool belongs when its name starts with one
};

const std::vector<Family>& families() {
  static const std::vector<Family> kFamilies = {
      {"files",
       {"read_file", "write_file", "list_directory", "delete_file", "glob_files", "str_replace",
        "set_workspace"}},
      {"search", {"grep_files"}},
      {"commands", {"execute_command"}},
      {"processes", {"process_"}},
      {"skills", {"skill_"}},
      {"network", {"health_check"}},
      {"screenshots", {"screenshot_"}},
      {"browser", {"browser_"}},
  };
  return kFamilies;
}

bool inFamily(const Family& f, std::string_view tool) {
  return std::any_of(f.prefixes.begin(), f.prefixes.end(),
                     [&](std::string_view p) { return tool.starts_with(p); });
}

// Tunnels forward through the relay; without one they have nothing to do.
bool needsRelay(std::string_view tool) { return tool.starts_with("tunnel_"); }

std::string mebibytes(std::size_t bytes) {
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

}  // namespace

Result<std::vector<std::string>> SelectTools(std::string_view wanted,
                                             const std::vector<tools::ToolInfo>& registered,
                                             const mcp::Catalogue& catalogue) {
  std::vector<const Family*> chosen;
  std::size_t start = 0;
  while (!wanted.empty() && start <= wanted.size()) {
    std::size_t comma = wanted.find(',', start);
    if (comma == std::string_view::npos) comma = wanted.size();
    std::string_view name = wanted.substr(start, comma - start);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    start = comma + 1;
    if (name.empty()) continue;
    auto it = std::find_if(families().begin(), families().end(),
                           [&](const Family& f) { return f.name == name; });
    if (it == families().end()) {
      std::string known;
      for (const auto& f : families()) known += (known.empty() ? "" : ", ") + std::string(f.name);
      return Failf("unknown tool family \"{}\" (known: {})", name, known);
    }
    chosen.push_back(&*it);
  }
  auto served = [&](std::string_view tool) {
    if (needsRelay(tool)) return false;
    if (chosen.empty()) return true;
    return std::any_of(chosen.begin(), chosen.end(),
                       [&](const Family* f) { return inFamily(*f, tool); });
  };
  std::set<std::string> names;
  for (const auto& t : registered) {
    if (served(t.name)) names.insert(t.name);
  }
  // Catalogue order first, then any tool the catalogue does not describe, by name.
  std::vector<std::string> out;
  for (const auto& t : catalogue.Tools()) {
    if (names.erase(t.name)) out.push_back(t.name);
  }
  out.insert(out.end(), names.begin(), names.end());
  return out;
}

StdioServer::StdioServer(std::shared_ptr<const tools::ToolRegistry> registry,
                         const mcp::Catalogue& catalogue, Executor& executor,
                         std::shared_ptr<Logger> log, ServerOptions options, WriteLine write)
    : registry_(std::move(registry)),
      catalogue_(catalogue),
      executor_(executor),
      log_(std::move(log)),
      options_(std::move(options)),
      write_(std::move(write)) {}

void StdioServer::Run(std::istream& in, const Context& ctx) {
  std::string line;
  while (!ctx.Done() && std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    HandleLine(line, ctx);
  }
  // Input that ends early (a script piping its requests in) still gets every answer; a client
  // that shuts its server down follows the end of input with a stop signal, which ends the
  // calls still running.
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return in_flight_ == 0; });
}

void StdioServer::HandleLine(std::string_view line, const Context& ctx) {
  auto members = json::ScanObject(line);
  if (!members) {
    const bool valid = json::Validate(line).has_value();
    Answer("", valid ? mcp::RpcError("", kInvalidRequest,
                                     "Invalid Request: expected one JSON-RPC object")
                     : mcp::RpcError("", jsonrpc::kParseError, "Parse error"));
    return;
  }
  std::string id, method, params;
  bool has_method = false, bad_id = false;
  for (const auto& m : *members) {
    if (m.key == "id" && m.raw != "null") {
      // Ids are strings or numbers; anything else cannot be echoed back meaningfully.
      if (m.raw.starts_with("{") || m.raw.starts_with("[") || m.raw == "true" || m.raw == "false") {
        bad_id = true;
      } else if (auto compact = json::Compact(m.raw)) {
        id = std::move(*compact);
      }
    } else if (m.key == "method") {
      auto v = json::Parse(m.raw);
      if (!v || !v->is_string()) {
        Answer(id, mcp::RpcError(id, kInvalidRequest, "Invalid Request"));
        return;
      }
      method = std::string(v->get_string());
      has_method = true;
    } else if (m.key == "params") {
      params = std::string(m.raw);
    }
  }
  if (bad_id) {
    Answer("",
           mcp::RpcError("", kInvalidRequest, "Invalid Request: id must be a string or number"));
    return;
  }
  if (!has_method) return;  // a response to a request this server never sends
  if (id.empty()) {
    if (method == "notifications/cancelled") Cancel(params);
    return;  // other notifications need nothing
  }
  if (method == "initialize") return Initialize(id, params);
  if (method == "ping") return Answer(id, mcp::RpcResult(id, "{}"));
  if (method == "tools/list") return ToolsList(id);
  if (method == "tools/call") return ToolsCall(id, params, ctx);
  Answer(id, mcp::RpcError(id, jsonrpc::kMethodNotFound, "Method not found"));
}

void StdioServer::Initialize(const std::string& id, std::string_view params) {
  std::string requested;
  auto obj = json::ParseObject(params.empty() ? "null" : params, "InitializeRequestParams");
  if (!obj) {
    return Answer(
        id, mcp::RpcError(id, jsonrpc::kInvalidParams, "invalid params: " + obj.error().message()));
  }
  (void)json::FieldReader(*obj).String("protocolVersion", requested);
  bj::object result;
  result["protocolVersion"] = mcp::NegotiateVersion(requested);
  bj::object tools;
  tools["listChanged"] = false;
  bj::object caps;
  caps["tools"] = std::move(tools);
  result["capabilities"] = std::move(caps);
  bj::object info;
  info["name"] = "orvel";
  info["version"] = options_.server_version;
  result["serverInfo"] = std::move(info);
  if (!options_.instructions.empty()) result["instructions"] = options_.instructions;
  Answer(id, mcp::RpcResult(id, json::Write(result)));
}

void StdioServer::ToolsList(const std::string& id) {
  bj::array list;
  for (const auto& name : options_.tools) {
    const mcp::CatalogueTool* known = catalogue_.Find(name);
    const mcp::CatalogueTool tool = known ? *known : mcp::Catalogue::Unknown(name);
    list.emplace_back(mcp::ToolEntry(tool, tool.description, tool.input_schema));
  }
  bj::object result;
  result["tools"] = std::move(list);
  Answer(id, mcp::RpcResult(id, json::Write(result)));
}

void StdioServer::ToolsCall(const std::string& id, std::string_view params, const Context& ctx) {
  auto invalid = [&](std::string_view message) {
    Answer(id, mcp::RpcError(id, jsonrpc::kInvalidParams, message));
  };
  auto obj = json::ParseObject(params.empty() ? "" : params, "CallToolRequestParams");
  if (!obj) return invalid("invalid params: " + obj.error().message());
  std::string name;
  if (auto st = json::FieldReader(*obj).String("name", name); !st) {
    return invalid("invalid params: " + st.error().message());
  }
  if (name.empty()) return invalid("invalid params: name is required");
  if (std::find(options_.tools.begin(), options_.tools.end(), name) == options_.tools.end()) {
    return invalid("unknown tool: " + name);
  }
  bj::object args;
  if (const bj::value* a = obj->if_contains("arguments"); a && !a->is_null()) {
    if (!a->is_object()) return invalid("invalid params: arguments must be an object");
    args = a->get_object();
  }
  if (const mcp::CatalogueTool* tool = catalogue_.Find(name)) {
    if (auto st = mcp::CheckArguments(tool->input_schema, args); !st) {
      return invalid(st.error().message());
    }
  }

  Context call_ctx = ctx.WithCancel();
  {
    std::lock_guard lock(mu_);
    ++in_flight_;
    running_.insert_or_assign(id, call_ctx);
  }
  auto task = [this, id, name, call_ctx, raw_args = json::Write(args)] {
    Result<std::string> result = registry_->Execute(call_ctx, name, raw_args);
    std::string line = result ? mcp::RpcResult(id, *result)
                              : mcp::RpcResult(id, mcp::ToolErrorResult(result.error().message()));
    Answer(id, std::move(line));
    std::lock_guard lock(mu_);
    running_.erase(id);
    if (--in_flight_ == 0) idle_.notify_all();
  };
  if (auto posted = executor_.Post(task); !posted) {
    // No thread to be had: the one client waits for its answer rather than losing it.
    log_->Warn("running a tool call on the reading thread", {{"error", posted.error()}});
    task();
  }
}

void StdioServer::Cancel(std::string_view params) {
  auto obj = json::ParseObject(params.empty() ? "null" : params, "CancelledNotificationParams");
  if (!obj) return;
  const bj::value* request = obj->if_contains("requestId");
  if (!request) return;
  const std::string id = json::Write(*request);
  std::lock_guard lock(mu_);
  if (auto it = running_.find(id); it != running_.end()) it->second.Cancel();
}

void StdioServer::Answer(const std::string& id, std::string line) {
  if (line.size() > options_.max_answer) {
    log_->Warn("answer too large for one message", {{"bytes", line.size()}});
    line = mcp::RpcResult(
        id, mcp::ToolErrorResult(fmt::format(
                "the answer is {} bytes ({}), more than the {} one message may carry; read less "
                "at a time: a smaller file or part of it, a narrower search or path, fewer log "
                "lines",
                line.size(), mebibytes(line.size()), mebibytes(options_.max_answer))));
  }
  std::lock_guard lock(write_mu_);
  write_(line);
}

}  // namespace orvel::localmcp
