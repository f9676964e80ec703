// The "tools/" namespace of the relay link: "tools/list" and "tools/call" over a ToolRegistry.
// Thread safety: Handle may run from many request tasks at once; the registry guards itself.
#pragma once

#include <memory>
#include <optional>

#include "core/context.h"
#include "jsonrpc/jsonrpc.h"
#include "tools/registry.h"

namespace orvel::tools {

class ToolsHandler {
 public:
  explicit ToolsHandler(std::shared_ptr<const ToolRegistry> registry)
      : registry_(std::move(registry)) {}

  // Always answers: -32602 for params that do not decode, -32000 with the tool's error text,
  // -32603 when a tool's result is not valid JSON, -32601 for any other method.
  std::optional<jsonrpc::JsonRpcResponse> Handle(const Context& ctx,
                                                 const jsonrpc::JsonRpcRequest& req) const;

 private:
  std::shared_ptr<const ToolRegistry> registry_;
};

}  // namespace orvel::tools
