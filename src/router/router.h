// The relay link's message handler: routes each request to its namespace handler by the part
// of the method before the first "/", answers the "system/" methods itself, and turns an
// exception escaping any handler into a -32603 answer so one bad request never stops the daemon.
// Thread safety: Handle may run from the relay read loop and many request tasks at once; the
// router holds no mutable state and each namespace handler guards its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/logger.h"
#include "jsonrpc/jsonrpc.h"

namespace orvel::router {

// Every namespace handler has the MessageHandler shape and receives the whole request,
// including the full method name. An empty function falls back to the placeholder of its
// namespace (tools: "unknown tools method: %s").
struct Handlers {
  jsonrpc::MessageHandler tools;
  jsonrpc::MessageHandler ssh;
  jsonrpc::MessageHandler tunnel;
  jsonrpc::MessageHandler terminal;
};

class Router {
 public:
  // detect_remote finds the git remote of a directory; the default runs git.
  Router(std::shared_ptr<Logger> log, Handlers handlers,
         std::function<std::string(std::string_view, const Context&)> detect_remote = nullptr);

  std::optional<jsonrpc::JsonRpcResponse> Handle(const Context& ctx,
                                                 const jsonrpc::JsonRpcRequest& req) const;

  // Handle as a MessageHandler for the relay client; the router must outlive it.
  jsonrpc::MessageHandler AsMessageHandler() const;

 private:
  std::optional<jsonrpc::JsonRpcResponse> dispatch(const Context& ctx,
                                                   const jsonrpc::JsonRpcRequest& req) const;
  std::optional<jsonrpc::JsonRpcResponse> HandleSystem(const Context& ctx,
                                                       const jsonrpc::JsonRpcRequest& req) const;

  std::shared_ptr<Logger> log_;
  Handlers handlers_;
  std::function<std::string(std::string_view, const Context&)> detect_remote_;
};

// Placeholders for namespaces whose real handler is not part of this build: every method is
// answered -32601 "unknown ssh method: %s" / "unknown tunnel method: %s".
jsonrpc::MessageHandler UnknownSshHandler();
jsonrpc::MessageHandler UnknownTunnelHandler();
jsonrpc::MessageHandler UnknownToolsHandler();

// The terminal namespace has no transport yet: each request is logged and answered -32000
// "terminal transport not yet implemented".
jsonrpc::MessageHandler TerminalHandler(std::shared_ptr<Logger> log);

}  // namespace orvel::router
