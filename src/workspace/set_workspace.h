// The tool "set_workspace": switches the shared workspace while the daemon runs.
// Thread safety: stateless apart from the SharedWorkspace, which synchronises itself.
#pragma once

#include <memory>

#include "tools/registry.h"
#include "workspace/workspace.h"

namespace orvel::workspace {

class SetWorkspaceExecutor : public tools::ToolExecutor {
 public:
  explicit SetWorkspaceExecutor(std::shared_ptr<SharedWorkspace> workspace)
      : workspace_(std::move(workspace)) {}

  // Arguments {"path": absolute directory}; answers "Workspace changed from %s to %s".
  Result<std::string> Execute(const Context& ctx, std::string_view raw_args) override;
  std::string Name() const override { return "set_workspace"; }
  std::string RequiredCapability() const override { return "files"; }

 private:
  std::shared_ptr<SharedWorkspace> workspace_;
};

}  // namespace orvel::workspace
