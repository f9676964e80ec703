#include "tools/net/tunnel.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <mutex>

#include "core/base64.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/http_client.h"
#include "tools/net/http_fields.h"

namespace orvel::tools {
namespace {

using jsonrpc::ErrorResponse;
using jsonrpc::JsonRpcRequest;
using jsonrpc::JsonRpcResponse;
using jsonrpc::ResultResponse;

// Fields the daemon sets itself (Host names 127.0.0.1 and the port; the length always matches
// the body) or that belong to one connection only and must not cross the proxy hop.
constexpr std::string_view kManagedFields[] = {
    "Host",       "Content-Length", "Transfer-Encoding", "Trailer", "Expect",
    "Connection", "Keep-Alive",     "Proxy-Connection",  "Te",      "Upgrade",
};

struct NamePort {
  std::string name;
  std::int64_t port = 0;
};

// The records of start (name and port) and stop (name only: a "port" there is not read).
Result<NamePort> decodeNamePort(std::string_view raw, std::string_view type_name, bool port) {
  NamePort out;
  auto object = ParseArgs(raw, type_name);
  if (!object) return Fail(object.error());
  const json::FieldReader reader(*object);
  if (auto st = reader.String("name", out.name); !st) return Fail(st.error());
  if (port) {
    if (auto st = reader.Int64("port", out.port); !st) return Fail(st.error());
  }
  return out;
}

struct ForwardParams {
  std::string tunnel, method, path, body;
  std::vector<platform::HttpHeader> headers;
};

Result<ForwardParams> decodeForward(std::string_view raw) {
  ForwardParams p;
  auto object = ParseArgs(raw, "TunnelHTTPRequestParams");
  if (!object) return Fail(object.error());
  const json::FieldReader reader(*object);
  for (auto st : {reader.String("tunnel", p.tunnel), reader.String("method", p.method),
                  reader.String("path", p.path), reader.String("body", p.body)}) {
    if (!st) return Fail(st.error());
  }
  const auto* headers = reader.Find("headers");
  if (headers == nullptr || headers->is_null()) return p;
  if (!headers->is_object()) {
    return Failf("json: cannot unmarshal {} into field headers of type map[string]string",
                 json::KindName(*headers));
  }
  for (const auto& [name, value] : headers->get_object()) {
    if (!value.is_string()) {
      return Failf("json: cannot unmarshal {} into field headers of type string",
                   json::KindName(value));
    }
    p.headers.push_back({std::string(name), std::string(value.get_string())});
  }
  return p;
}

bool managedField(std::string_view canonical) {
  return std::ranges::find(kManagedFields, canonical) != std::end(kManagedFields);
}

// The request target: "/" when empty, a leading "/" added; spaces and bytes beyond ASCII are
// percent-encoded (the client sends none raw), control characters are refused.
Result<std::string> requestTarget(std::string_view path) {
  std::string target = path.starts_with('/') ? "" : "/";
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Failf("invalid path {}", Quote(path));
    if (u == ' ' || u >= 0x80) {
      target += fmt::format("%{:02X}", u);
    } else {
      target += c;
    }
  }
  return target;
}

// The fields to send, under canonical names, without the ones the daemon manages.
Result<std::vector<platform::HttpHeader>> forwardedFields(
    const std::vector<platform::HttpHeader>& given) {
  std::vector<platform::HttpHeader> out;
  for (const auto& h : given) {
    if (!IsHttpToken(h.name)) return Failf("invalid header field name {}", Quote(h.name));
    if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Failf("invalid header field value for {}", Quote(h.name));
    }
    std::string name = CanonicalHeaderKey(h.name);
    if (managedField(name)) continue;
    out.push_back({std::move(name), h.value});
  }
  // One value per name: the map held one, but two spellings of a name could both be there.
  std::ranges::stable_sort(out, {}, &platform::HttpHeader::name);
  auto dup = std::ranges::unique(out, {}, &platform::HttpHeader::name);
  out.erase(dup.begin(), dup.end());
  return out;
}

std::string entriesJson(const std::vector<TunnelEntry>& entries) {
  boost::json::array list;
  for (const auto& e : entries)
    list.push_back(boost::json::object{{"name", e.name}, {"port", e.port}});
  return json::Write(list);
}

}  // namespace

Status TunnelManager::Start(const std::string& name, std::int64_t port) {
  if (name.empty()) return Failf("tunnel name is required");
  if (port < 1 || port > 65535) return Failf("invalid port: {}", port);
  std::unique_lock lock(mu_);
  tunnels_[name] = static_cast<int>(port);
  return Ok();
}

Status TunnelManager::Stop(const std::string& name) {
  std::unique_lock lock(mu_);
  if (tunnels_.erase(name) == 0) return Failf("tunnel not found: {}", name);
  return Ok();
}

std::vector<TunnelEntry> TunnelManager::List() const {
  std::shared_lock lock(mu_);
  std::vector<TunnelEntry> out;
  for (const auto& [name, port] : tunnels_) out.push_back({name, port});
  return out;
}

std::optional<int> TunnelManager::Port(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = tunnels_.find(name);
  if (it == tunnels_.end()) return std::nullopt;
  return it->second;
}

std::optional<JsonRpcResponse> TunnelHandler::Handle(const Context& ctx,
                                                     const JsonRpcRequest& req) const {
  const std::string& m = req.method;
  if (m == "tunnel/start" || m == "tunnel/stop") {
    const bool start = m == "tunnel/start";
    auto params =
        decodeNamePort(req.params, start ? "TunnelStartParams" : "TunnelStopParams", start);
    if (!params) {
      return ErrorResponse(req, jsonrpc::kInvalidParams,
                           jsonrpc::InvalidParams(params.error().message()));
    }
    auto st = start ? tunnels_->Start(params->name, params->port) : tunnels_->Stop(params->name);
    if (!st) return ErrorResponse(req, jsonrpc::kServerError, st.error().message());
    return ResultResponse(req, start ? R"({"status":"started"})" : R"({"status":"stopped"})");
  }
  if (m == "tunnel/list") {
    return ResultResponse(req, R"({"tunnels":)" + entriesJson(tunnels_->List()) + "}");
  }
  if (m == "tunnel/http-request") return HttpRequest(ctx, req);
  if (m == "tunnel/http-response") return ResultResponse(req, R"({"status":"acknowledged"})");
  return ErrorResponse(req, jsonrpc::kMethodNotFound, jsonrpc::UnknownTunnelMethod(m));
}

JsonRpcResponse TunnelHandler::HttpRequest(const Context& ctx, const JsonRpcRequest& req) const {
  auto params = decodeForward(req.params);
  if (!params) {
    return ErrorResponse(req, jsonrpc::kInvalidParams,
                         jsonrpc::InvalidParams(params.error().message()));
  }
  const auto port = tunnels_->Port(params->tunnel);
  if (!port) return ErrorResponse(req, jsonrpc::kServerError, "tunnel not found");

  platform::HttpRequest request;
  request.method = params->method.empty() ? "GET" : params->method;
  if (!IsHttpToken(request.method)) {
    return ErrorResponse(req, jsonrpc::kServerError,
                         fmt::format("invalid method {}", Quote(request.method)));
  }
  auto target = requestTarget(params->path);
  if (!target) return ErrorResponse(req, jsonrpc::kServerError, target.error().message());
  request.url = fmt::format("http://127.0.0.1:{}{}", *port, *target);
  auto fields = forwardedFields(params->headers);
  if (!fields) return ErrorResponse(req, jsonrpc::kServerError, fields.error().message());
  request.headers = std::move(*fields);
  request.body = std::move(params->body);
  request.timeout = options_.timeout;
  request.max_body = kMaxTunnelBody;
  request.on_limit = platform::BodyLimit::kTruncate;

  auto response = platform::HttpFetch(request, ctx);
  if (!response) return ErrorResponse(req, jsonrpc::kServerError, response.error().message());

  // Built by hand: the body may be 70 MB of base64, which needs no escaping and no copy.
  std::string result = R"({"statusCode":)" + std::to_string(response->status);
  result += R"(,"headers":)" + json::Write(HeaderObject(response->headers));
  result += R"(,"body":")" + Base64Encode(response->body);
  result += R"(","bodyEncoding":"base64"})";
  return ResultResponse(req, std::move(result));
}

jsonrpc::MessageHandler TunnelHandler::AsMessageHandler() const {
  return [this](const Context& ctx, const JsonRpcRequest& req) { return Handle(ctx, req); };
}

Result<std::string> TunnelStartExecutor::Execute(const Context&, std::string_view raw_args) {
  auto args = decodeNamePort(raw_args, "TunnelStartArgs", true);
  if (!args) return Fail(Wrap("parse args", args.error()));
  if (auto st = tunnels_->Start(args->name, args->port); !st) return Fail(st.error());
  return TextResult(fmt::format("tunnel {} registered on port {}", Quote(args->name), args->port));
}

Result<std::string> TunnelStopExecutor::Execute(const Context&, std::string_view raw_args) {
  auto args = decodeNamePort(raw_args, "TunnelStopArgs", false);
  if (!args) return Fail(Wrap("parse args", args.error()));
  if (auto st = tunnels_->Stop(args->name); !st) return Fail(st.error());
  return TextResult(fmt::format("tunnel {} stopped", Quote(args->name)));
}

Result<std::string> TunnelListExecutor::Execute(const Context&, std::string_view) {
  return TextResult(entriesJson(tunnels_->List()));
}

}  // namespace orvel::tools
