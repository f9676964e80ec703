#include "relayserver/mcp.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <set>

#include "core/json.h"
#include "jsonrpc/jsonrpc.h"
#include "mcp/protocol.h"
#include "relayserver/arguments.h"
#include "relayserver/crypto.h"

namespace orvel::relayserver {
namespace {

namespace bj = boost::json;

constexpr std::int64_t kInvalidRequest = -32600;
constexpr std::string_view kSessionHeader = "Mcp-Session-Id";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

HttpResponse jsonOk(std::string body) { return HttpResponse::Json(200, std::move(body)); }

bool hasCapability(const RemoteRecord& r, std::string_view cap) {
  return cap.empty() ||
         std::find(r.capabilities.begin(), r.capabilities.end(), cap) != r.capabilities.end();
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::string describeRemotes(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

McpEndpoint::McpEndpoint(Store& store, Hub& hub, const Catalogue& catalogue,
                         std::shared_ptr<Logger> log, McpOptions options)
    : store_(store),
      hub_(hub),
      catalogue_(catalogue),
      log_(std::move(log)),
      warn_(log_),
      options_(std::move(options)) {
  for (auto& h : options_.allowed_origin_hosts) h = lower(h);
}

bool McpEndpoint::OriginAllowed(std::string_view origin) const {
  // "scheme://host[:port]"; anything else (including "null") is refused.
  auto sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view rest = origin.substr(sep + 3);
  rest = rest.substr(0, rest.find('/'));
  std::string host;
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = lower(rest.substr(0, close + 1));
  } else {
    host = lower(rest.substr(0, rest.find(':')));
  }
  if (host == "localhost" || host == "127.0.0.1" || host == "[::1]") return true;
  return contains(options_.allowed_origin_hosts, host);
}

void McpEndpoint::Handle(const HttpRequest& req, std::function<void(HttpResponse)> done) {
  if (req.HasHeader("origin") && !OriginAllowed(req.Header("origin"))) {
    warn_.Warn("mcp request from a foreign origin refused",
               {{"origin", std::string(req.Header("origin"))}});
    return done(HttpResponse::Text(403, "forbidden origin"));
  }
  auto account = store_.AccountForKey(BearerToken(req.Header("authorization")));
  if (!account) {
    log_->Error("api key lookup failed", {{"error", account.error()}});
    return done(HttpResponse::Text(500, "internal error"));
  }
  if (!*account) return done(Unauthorized());

  if (req.method == "DELETE") {
    if (int status = EndSession(**account, req.Header("mcp-session-id")); status != 0) {
      return done(status == 404 ? HttpResponse::Text(404, "session not found")
                                : HttpResponse::Text(status, "internal error"));
    }
    HttpResponse r;
    r.status = 204;
    r.content_type.clear();
    return done(r);
  }
  if (req.method != "POST") {
    // No server-initiated stream: every answer travels in the POST's own response.
    HttpResponse r = HttpResponse::Text(405, "method not allowed");
    r.headers.emplace_back("Allow", "POST, DELETE");
    return done(r);
  }
  std::string_view version = req.Header("mcp-protocol-version");
  if (!version.empty() && std::find(std::begin(mcp::kVersions), std::end(mcp::kVersions),
                                    version) == std::end(mcp::kVersions)) {
    return done(HttpResponse::Json(
        400, mcp::RpcError("", kInvalidRequest,
                           fmt::format("unsupported protocol version {}", version))));
  }

  auto members = json::ScanObject(req.body);
  if (!members) {
    bool valid = json::Validate(req.body).has_value();
    return done(HttpResponse::Json(
        400,
        valid ? mcp::RpcError("", kInvalidRequest, "Invalid Request: expected one JSON-RPC object")
              : mcp::RpcError("", jsonrpc::kParseError, "Parse error")));
  }
  std::string id, method, params;
  bool has_method = false;
  for (const auto& m : *members) {
    if (m.key == "id" && m.raw != "null") {
      // Only a string or a number is echoed back; anything else is refused as JSON-RPC 2.0
      // says, with a null id, so no client-chosen structure is ever written back.
      const char first = m.raw.empty() ? ' ' : m.raw.front();
      if (first != '"' && first != '-' && (first < '0' || first > '9')) {
        return done(HttpResponse::Json(
            400, mcp::RpcError("", kInvalidRequest,
                               "Invalid Request: id must be a string or a number")));
      }
      auto compact = json::Compact(m.raw);
      if (compact) id = std::move(*compact);
    } else if (m.key == "method") {
      auto v = json::Parse(m.raw);
      if (!v || !v->is_string()) {
        return done(HttpResponse::Json(400, mcp::RpcError(id, kInvalidRequest, "Invalid Request")));
      }
      method = std::string(v->get_string());
      has_method = true;
    } else if (m.key == "params") {
      params = std::string(m.raw);
    }
  }
  if (!has_method) {
    // A response to a server request: this server sends none, so there is nothing to match.
    HttpResponse r;
    r.status = 202;
    r.content_type.clear();
    return done(r);
  }

  if (method == "initialize") {
    if (id.empty()) {
      return done(
          HttpResponse::Json(400, mcp::RpcError("", kInvalidRequest, "initialize needs an id")));
    }
    return done(initialize(**account, id, params));
  }

  std::string_view session = req.Header("mcp-session-id");
  if (session.empty()) {
    return done(HttpResponse::Json(
        400, mcp::RpcError(id, kInvalidRequest, "Bad Request: Mcp-Session-Id header is required")));
  }
  if (int status = CheckSession(**account, session); status == 404) {
    return done(HttpResponse::Json(status, mcp::RpcError(id, -32001, "Session not found")));
  } else if (status != 0) {
    return done(
        HttpResponse::Json(status, mcp::RpcError(id, jsonrpc::kInternalError, "internal error")));
  }
  if (id.empty()) {
    // Notifications (initialized, cancelled, ...) need no answer.
    HttpResponse r;
    r.status = 202;
    r.content_type.clear();
    return done(r);
  }
  if (method == "ping") return done(jsonOk(mcp::RpcResult(id, "{}")));
  if (method == "tools/list") return done(ToolsList(**account, id));
  if (method == "tools/call") return ToolsCall(**account, id, params, std::move(done));
  done(jsonOk(mcp::RpcError(id, jsonrpc::kMethodNotFound, "Method not found")));
}

std::string McpEndpoint::NewSession(const Account& account, std::string version) {
  auto token = RandomToken(24);
  std::string id = token ? *token : std::string();
  if (options_.shared_sessions) {
    if (id.empty()) return id;
    auto st = store_.AddMcpSession(
        account.id, id, version, options_.sessions_per_account, std::chrono::system_clock::now(),
        std::chrono::duration_cast<std::chrono::seconds>(options_.session_idle));
    if (!st) {
      log_->Error("storing an mcp session failed", {{"error", st.error()}});
      return std::string();
    }
    return id;
  }
  auto now = Hub::Clock::now();
  std::lock_guard lock(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (now - it->second.last_used > options_.session_idle) {
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  std::map<std::string_view, std::size_t> per_account;
  for (const auto& [sid, session] : sessions_) ++per_account[session.account_id];
  // One account's clients evict only that account's sessions; when the whole table is full,
  // the account holding the most pays.
  std::string_view evict_from;
  if (per_account[account.id] >= options_.sessions_per_account) {
    evict_from = account.id;
  } else if (sessions_.size() >= options_.max_sessions) {
    auto biggest = std::max_element(per_account.begin(), per_account.end(),
                                    [](auto& a, auto& b) { return a.second < b.second; });
    evict_from = biggest->first;
  }
  if (!evict_from.empty()) {
    auto oldest = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second.account_id != evict_from) continue;
      if (oldest == sessions_.end() || it->second.last_used < oldest->second.last_used) oldest = it;
    }
    if (oldest != sessions_.end()) sessions_.erase(oldest);
  }
  if (!id.empty()) sessions_[id] = Session{account.id, std::move(version), now};
  return id;
}

int McpEndpoint::CheckSession(const Account& account, std::string_view session_id) {
  if (options_.shared_sessions) {
    auto valid = store_.UseMcpSession(
        account.id, session_id, std::chrono::system_clock::now(),
        std::chrono::duration_cast<std::chrono::seconds>(options_.session_idle));
    if (!valid) {
      log_->Error("mcp session lookup failed", {{"error", valid.error()}});
      return 500;
    }
    return *valid ? 0 : 404;
  }
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session_id);
  // A session of another account is as unknown as one that never existed.
  if (it == sessions_.end() || it->second.account_id != account.id) return 404;
  it->second.last_used = Hub::Clock::now();
  return 0;
}

int McpEndpoint::EndSession(const Account& account, std::string_view session_id) {
  if (options_.shared_sessions) {
    auto ended = store_.EndMcpSession(account.id, session_id);
    if (!ended) {
      log_->Error("ending an mcp session failed", {{"error", ended.error()}});
      return 500;
    }
    return *ended ? 0 : 404;
  }
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end() || it->second.account_id != account.id) return 404;
  sessions_.erase(it);
  return 0;
}

Result<std::vector<McpEndpoint::Online>> McpEndpoint::OnlineRemotes(const Account& account) {
  auto remotes = store_.ListRemotes(account.id);
  if (!remotes) return Fail(remotes.error());
  std::vector<Online> out;
  for (auto& r : *remotes) {
    if (!hub_.IsOnline(r.id)) continue;
    Online o;
    if (auto tools = hub_.Tools(r.id)) {
      o.tools = std::move(*tools);
    } else {
      // Until the remote has answered "tools/list", go by its capabilities.
      for (const auto& t : catalogue_.Tools()) {
        if (hasCapability(r, t.capability)) o.tools.push_back(t.name);
      }
    }
    o.record = std::move(r);
    out.push_back(std::move(o));
  }
  return out;
}

HttpResponse McpEndpoint::initialize(const Account& account, std::string_view id,
                                     std::string_view params) {
  std::string requested;
  if (auto obj = json::ParseObject(params.empty() ? "null" : params, "InitializeRequestParams")) {
    (void)json::FieldReader(*obj).String("protocolVersion", requested);
  } else {
    return jsonOk(
        mcp::RpcError(id, jsonrpc::kInvalidParams, "invalid params: " + obj.error().message()));
  }
  std::string version(mcp::NegotiateVersion(requested));
  std::string session = NewSession(account, version);
  if (session.empty()) return HttpResponse::Text(500, "internal error");

  std::vector<std::string> names;
  if (auto online = OnlineRemotes(account)) {
    for (const auto& o : *online) names.push_back(o.record.name);
  }
  bj::object result;
  result["protocolVersion"] = version;
  bj::object tools;
  tools["listChanged"] = false;
  bj::object caps;
  caps["tools"] = std::move(tools);
  result["capabilities"] = std::move(caps);
  bj::object info;
  info["name"] = "orvel-relay";
  info["version"] = options_.server_version;
  result["serverInfo"] = std::move(info);
  std::string instructions =
      "The tools run on the user's own machines connected to this Orvel relay; relative paths "
      "resolve against each machine's workspace folder, but paths are not confined to it. Pass "
      "\"remote\" (a machine's name or id) to choose the machine; it may be left out while "
      "exactly one machine is online.";
  instructions += names.empty() ? " No machine is online right now."
                                : " Online now: " + describeRemotes(names) + ".";
  result["instructions"] = instructions;

  HttpResponse r = jsonOk(mcp::RpcResult(id, json::Write(result)));
  r.headers.emplace_back(std::string(kSessionHeader), session);
  log_->Info("mcp session started", {{"protocolVersion", version}});
  return r;
}

HttpResponse McpEndpoint::ToolsList(const Account& account, std::string_view id) {
  auto online = OnlineRemotes(account);
  if (!online) {
    log_->Error("list remotes failed", {{"error", online.error()}});
    return jsonOk(mcp::RpcError(id, jsonrpc::kInternalError, "internal error"));
  }
  // Catalogue order first, then tools only the remotes know, by name.
  std::vector<CatalogueTool> entries;
  std::set<std::string> seen;
  for (const auto& t : catalogue_.Tools()) {
    for (const auto& o : *online) {
      if (contains(o.tools, t.name)) {
        entries.push_back(t);
        seen.insert(t.name);
        break;
      }
    }
  }
  std::set<std::string> extra;
  for (const auto& o : *online) {
    for (const auto& name : o.tools) {
      if (!seen.count(name)) extra.insert(name);
    }
  }
  for (const auto& name : extra) entries.push_back(Catalogue::Unknown(name));

  std::vector<std::string> all_names;
  for (const auto& o : *online) {
    all_names.push_back(fmt::format("{} (id {})", o.record.name, o.record.id));
  }
  bj::array list;
  for (auto& t : entries) {
    std::vector<std::string> on;
    for (const auto& o : *online) {
      if (contains(o.tools, t.name)) on.push_back(o.record.name);
    }
    std::string description = t.description;
    if (online->size() > 1 && on.size() < online->size()) {
      description += " Available on: " + describeRemotes(on) + ".";
    }
    bj::object schema = t.input_schema;
    bj::object remote;
    remote["type"] = "string";
    remote["description"] =
        "Name or id of the machine to run on. Online: " + describeRemotes(all_names) +
        (online->size() == 1 ? ". May be left out while only this machine is online." : ".");
    bj::value& props = schema["properties"];
    if (!props.is_object()) props = bj::object();
    props.get_object()["remote"] = std::move(remote);
    if (online->size() > 1) {
      bj::value& required = schema["required"];
      if (!required.is_array()) required = bj::array();
      required.get_array().emplace_back("remote");
    }
    bj::object tool;
    tool["name"] = t.name;
    tool["description"] = description;
    tool["inputSchema"] = std::move(schema);
    if (t.read_only) {
      bj::object annotations;
      annotations["readOnlyHint"] = true;
      tool["annotations"] = std::move(annotations);
    }
    list.emplace_back(std::move(tool));
  }
  bj::object result;
  result["tools"] = std::move(list);
  return jsonOk(mcp::RpcResult(id, json::Write(result)));
}

void McpEndpoint::ToolsCall(const Account& account, std::string id, std::string_view params,
                            std::function<void(HttpResponse)> done) {
  auto invalid = [&](std::string_view message) {
    done(jsonOk(mcp::RpcError(id, jsonrpc::kInvalidParams, message)));
  };
  auto obj = json::ParseObject(params.empty() ? "" : params, "CallToolRequestParams");
  if (!obj) return invalid("invalid params: " + obj.error().message());
  std::string name;
  if (auto st = json::FieldReader(*obj).String("name", name); !st) {
    return invalid("invalid params: " + st.error().message());
  }
  if (name.empty()) return invalid("invalid params: name is required");
  bj::object args;
  if (bj::value* a = obj->if_contains("arguments"); a && !a->is_null()) {
    if (!a->is_object()) return invalid("invalid params: arguments must be an object");
    args = std::move(a->get_object());
  }
  std::string wanted;
  if (const bj::value* r = args.if_contains("remote")) {
    if (!r->is_string()) return invalid("invalid params: remote must be a string");
    wanted = std::string(r->get_string());
    args.erase("remote");
  }

  auto online = OnlineRemotes(account);
  if (!online) {
    log_->Error("list remotes failed", {{"error", online.error()}});
    return done(jsonOk(mcp::RpcError(id, jsonrpc::kInternalError, "internal error")));
  }
  const Online* target = nullptr;
  if (wanted.empty()) {
    if (online->empty())
      return done(jsonOk(mcp::RpcResult(id, mcp::ToolErrorResult("no remote is online"))));
    if (online->size() > 1) {
      std::vector<std::string> names;
      for (const auto& o : *online) names.push_back(o.record.name);
      return invalid("several remotes are online (" + describeRemotes(names) +
                     "): pass \"remote\" with a name or id");
    }
    target = &online->front();
  } else {
    std::vector<const Online*> by_name;
    for (const auto& o : *online) {
      if (o.record.id == wanted) target = &o;
      if (o.record.name == wanted) by_name.push_back(&o);
    }
    if (!target && by_name.size() > 1) {
      return invalid("remote name \"" + wanted + "\" is ambiguous: pass its id");
    }
    if (!target && by_name.size() == 1) target = by_name.front();
    if (!target) {
      // Known but offline, or not one of this account's remotes at all.
      auto all = store_.ListRemotes(account.id);
      if (all) {
        for (const auto& r : *all) {
          if (r.id == wanted || r.name == wanted) {
            return done(jsonOk(
                mcp::RpcResult(id, mcp::ToolErrorResult("remote " + r.name + " is offline"))));
          }
        }
      }
      return invalid("unknown remote: " + wanted);
    }
  }
  if (!contains(target->tools, name)) return invalid("unknown tool: " + name);
  // A tool the catalogue does not describe gets its arguments unchecked, as advertised.
  if (const CatalogueTool* tool = catalogue_.Find(name)) {
    if (auto st = CheckArguments(tool->input_schema, args); !st) {
      return invalid(st.error().message());
    }
  }

  bj::object forward;
  forward["name"] = name;
  forward["arguments"] = std::move(args);
  std::string remote_name = target->record.name;
  hub_.Call(
      target->record.id, "tools/call", json::Write(forward),
      [id, remote_name, done = std::move(done)](Result<jsonrpc::JsonRpcResponse> r) {
        if (!r) {
          return done(jsonOk(mcp::RpcResult(
              id, mcp::ToolErrorResult("remote " + remote_name + ": " + r.error().message()))));
        }
        if (r->error) {
          if (r->error->code == jsonrpc::kServerError) {
            return done(jsonOk(mcp::RpcResult(id, mcp::ToolErrorResult(r->error->message))));
          }
          if (r->error->code == jsonrpc::kInvalidParams) {
            return done(jsonOk(mcp::RpcError(id, jsonrpc::kInvalidParams, r->error->message)));
          }
          return done(jsonOk(
              mcp::RpcError(id, jsonrpc::kInternalError, "remote error: " + r->error->message)));
        }
        // The daemon's results are {"content":[...]}; anything else is shown as text.
        bool shaped = false;
        if (auto members = json::ScanObject(r->result)) {
          for (const auto& m : *members) {
            if (m.key == "content" && m.raw.starts_with("[")) shaped = true;
          }
        }
        if (shaped) return done(jsonOk(mcp::RpcResult(id, r->result)));
        bj::object item;
        item["type"] = "text";
        item["text"] = r->result.empty() ? std::string("null") : r->result;
        bj::object wrapped;
        wrapped["content"] = bj::array{std::move(item)};
        done(jsonOk(mcp::RpcResult(id, json::Write(wrapped))));
      },
      options_.call_timeout);
}

}  // namespace orvel::relayserver
