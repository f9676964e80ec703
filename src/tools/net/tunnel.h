// Tunnels: registered names for local TCP ports, and the forwarding of the relay's HTTP
// requests to 127.0.0.1 on those ports.
//
// TunnelManager is the table (one per daemon run, never saved); TunnelHandler answers the
// relay's "tunnel/" methods; the tools tunnel_start, tunnel_stop and tunnel_list edit the same
// table for an agent. Registering checks nothing on the port.
//
// Forwarding is a proxy hop, so the request is rebuilt rather than passed through: the method
// and header names must be HTTP tokens and values may not hold CR, LF or NUL (a relay-supplied
// text must never add lines to the request); Host, Content-Length, Transfer-Encoding, Trailer,
// Expect and the hop-by-hop fields are ours to set. Redirects come back as the 3xx answer
// (following them would let a local app make the daemon fetch any address), compression is
// never asked for, and at most 50 MiB of the body is read.
// Thread safety: TunnelManager and TunnelHandler may be used from any number of tasks; the
// manager's lock is never held during an HTTP exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "jsonrpc/jsonrpc.h"
#include "tools/registry.h"

namespace orvel::tools {

struct TunnelEntry {
  std::string name;
  int port = 0;
};

class TunnelManager {
 public:
  // Registers name, or moves it to another port. Errors: "tunnel name is required",
  // "invalid port: %d".
  Status Start(const std::string& name, std::int64_t port);
  // Error: "tunnel not found: %s".
  Status Stop(const std::string& name);
  // Sorted by name; empty when there are none.
  std::vector<TunnelEntry> List() const;
  std::optional<int> Port(const std::string& name) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, int> tunnels_;  // guarded by mu_
};

inline constexpr std::size_t kMaxTunnelBody = 50 << 20;
inline constexpr std::chrono::seconds kTunnelRequestTimeout{30};

struct TunnelHandlerOptions {
  std::chrono::milliseconds timeout = kTunnelRequestTimeout;  // the whole exchange
};

class TunnelHandler {
 public:
  using Options = TunnelHandlerOptions;
  explicit TunnelHandler(std::shared_ptr<TunnelManager> tunnels, Options options = {})
      : tunnels_(std::move(tunnels)), options_(options) {}

  // "tunnel/start", "tunnel/stop", "tunnel/list", "tunnel/http-request",
  // "tunnel/http-response"; any other method is -32601 "unknown tunnel method: %s".
  std::optional<jsonrpc::JsonRpcResponse> Handle(const Context& ctx,
                                                 const jsonrpc::JsonRpcRequest& req) const;
  // Handle as the router's handler for the "tunnel" namespace; the handler must outlive it.
  jsonrpc::MessageHandler AsMessageHandler() const;

 private:
  jsonrpc::JsonRpcResponse HttpRequest(const Context& ctx,
                                       const jsonrpc::JsonRpcRequest& req) const;

  std::shared_ptr<TunnelManager> tunnels_;
  Options options_;
};

// What the three tunnel tools share: the table and the capability.
class TunnelTool : public ToolExecutor {
 public:
  explicit TunnelTool(std::shared_ptr<TunnelManager> tunnels) : tunnels_(std::move(tunnels)) {}
  std::string RequiredCapability() const override { return "tunnel"; }

 protected:
  std::shared_ptr<TunnelManager> tunnels_;
};

// Arguments {"name", "port"}; answers "tunnel %q registered on port %d".
class TunnelStartExecutor : public TunnelTool {
 public:
  using TunnelTool::TunnelTool;
  Result<std::string> Execute(const Context& ctx, std::string_view raw_args) override;
  std::string Name() const override { return "tunnel_start"; }
};

// Arguments {"name"}; answers "tunnel %q stopped".
class TunnelStopExecutor : public TunnelTool {
 public:
  using TunnelTool::TunnelTool;
  Result<std::string> Execute(const Context& ctx, std::string_view raw_args) override;
  std::string Name() const override { return "tunnel_stop"; }
};

// Arguments ignored; answers the JSON array of {"name","port"}, "[]" when empty.
class TunnelListExecutor : public TunnelTool {
 public:
  using TunnelTool::TunnelTool;
  Result<std::string> Execute(const Context& ctx, std::string_view raw_args) override;
  std::string Name() const override { return "tunnel_list"; }
};

}  // namespace orvel::tools
