#include "router/router.h"

#include <exception>

#include "capabilities/capabilities.h"
#include "core/json.h"

namespace orvel::router {

using jsonrpc::ErrorResponse;
using jsonrpc::JsonRpcRequest;
using jsonrpc::JsonRpcResponse;

Router::Router(std::shared_ptr<Logger> log, Handlers handlers,
               std::function<std::string(std::string_view, const Context&)> detect_remote)
    : log_(std::move(log)),
      handlers_(std::move(handlers)),
      detect_remote_(std::move(detect_remote)) {
  if (!handlers_.tools) handlers_.tools = UnknownToolsHandler();
  if (!handlers_.ssh) handlers_.ssh = UnknownSshHandler();
  if (!handlers_.tunnel) handlers_.tunnel = UnknownTunnelHandler();
  if (!handlers_.terminal) handlers_.terminal = TerminalHandler(log_);
  if (!detect_remote_) detect_remote_ = capabilities::DetectRemote;
}

std::optional<JsonRpcResponse> Router::Handle(const Context& ctx, const JsonRpcRequest& req) const {
  std::string crash;
  try {
    return dispatch(ctx, req);
  } catch (const std::exception& e) {
    crash = e.what();
  } catch (...) {
    crash = "unknown exception";
  }
  log_->Error("panic in request handler", {{"method", req.method}, {"error", crash}});
  return ErrorResponse(req, jsonrpc::kInternalError, std::string(jsonrpc::kHandlerPanicked));
}

jsonrpc::MessageHandler Router::AsMessageHandler() const {
  return [this](const Context& ctx, const JsonRpcRequest& req) { return Handle(ctx, req); };
}

std::optional<JsonRpcResponse> Router::dispatch(const Context& ctx,
                                                const JsonRpcRequest& req) const {
  const size_t slash = req.method.find('/');
  if (slash == std::string::npos) {
    return ErrorResponse(req, jsonrpc::kMethodNotFound, std::string(jsonrpc::kInvalidMethod));
  }
  const std::string_view ns = std::string_view(req.method).substr(0, slash);
  if (ns == "ssh") return handlers_.ssh(ctx, req);
  if (ns == "tools") return handlers_.tools(ctx, req);
  if (ns == "system") return HandleSystem(ctx, req);
  if (ns == "tunnel") return handlers_.tunnel(ctx, req);
  if (ns == "terminal") return handlers_.terminal(ctx, req);
  return ErrorResponse(req, jsonrpc::kMethodNotFound, std::string(jsonrpc::kUnknownNamespace));
}

std::optional<JsonRpcResponse> Router::HandleSystem(const Context& ctx,
                                                    const JsonRpcRequest& req) const {
  if (req.method == "system/handshake") return std::nullopt;
  if (req.method == "system/heartbeat") {
    return jsonrpc::ResultResponse(req, R"({"status":"ok"})");
  }
  if (req.method == "system/detect-git-remote") {
    auto params = json::ParseObject(req.params, "DetectGitRemoteParams");
    std::string path;
    if (!params || !json::FieldReader(*params).String("path", path)) {
      return ErrorResponse(req, jsonrpc::kInvalidParams,
                           std::string(jsonrpc::kInvalidParamsMessage));
    }
    std::string result = R"({"gitRemote":)";
    json::AppendString(result, detect_remote_(path, ctx));
    result += '}';
    return jsonrpc::ResultResponse(req, std::move(result));
  }
  return ErrorResponse(req, jsonrpc::kMethodNotFound, std::string(jsonrpc::kUnknownSystemMethod));
}

jsonrpc::MessageHandler UnknownSshHandler() {
  return [](const Context&, const JsonRpcRequest& req) -> std::optional<JsonRpcResponse> {
    return ErrorResponse(req, jsonrpc::kMethodNotFound, jsonrpc::UnknownSshMethod(req.method));
  };
}

jsonrpc::MessageHandler UnknownTunnelHandler() {
  return [](const Context&, const JsonRpcRequest& req) -> std::optional<JsonRpcResponse> {
    return ErrorResponse(req, jsonrpc::kMethodNotFound, jsonrpc::UnknownTunnelMethod(req.method));
  };
}

jsonrpc::MessageHandler UnknownToolsHandler() {
  return [](const Context&, const JsonRpcRequest& req) -> std::optional<JsonRpcResponse> {
    return ErrorResponse(req, jsonrpc::kMethodNotFound, jsonrpc::UnknownToolsMethod(req.method));
  };
}

jsonrpc::MessageHandler TerminalHandler(std::shared_ptr<Logger> log) {
  return [log = std::move(log)](const Context&,
                                const JsonRpcRequest& req) -> std::optional<JsonRpcResponse> {
    log->Info(jsonrpc::kTerminalNotImplemented, {{"method", req.method}});
    return ErrorResponse(req, jsonrpc::kServerError, std::string(jsonrpc::kTerminalNotImplemented));
  };
}

}  // namespace orvel::router
