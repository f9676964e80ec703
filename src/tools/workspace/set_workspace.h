// The tool "set_workspace": switches the shared workspace while the daemon runs.
// Thread safety: Execute may run from many requests at once; switches run one at a time, each
// with its callback, so the last callback always names the workspace that stays.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "tools/registry.h"
#include "workspace/workspace.h"

namespace orvel::tools {

// Runs after each switch, on the switching request with its context, before the tool answers
// (the daemon tells the relay here).
using WorkspaceSwitched = std::function<void(const Context& ctx, const std::string& workspace)>;

class SetWorkspaceExecutor : public ToolExecutor {
 public:
  explicit SetWorkspaceExecutor(std::shared_ptr<workspace::SharedWorkspace> workspace,
                                WorkspaceSwitched on_switched = nullptr)
      : workspace_(std::move(workspace)), on_switched_(std::move(on_switched)) {}

  // Arguments {"path": absolute directory}; answers "Workspace changed from %s to %s".
  Result<std::string> Execute(const Context& ctx, std::string_view raw_args) override;
  std::string Name() const override { return "set_workspace"; }
  std::string RequiredCapability() const override { return "files"; }

 private:
  std::shared_ptr<workspace::SharedWorkspace> workspace_;
  const WorkspaceSwitched on_switched_;
  // Held across a switch and its callback: two overlapping switches would otherwise report
  // in either order and leave the relay with the one that lost.
  std::mutex switch_mu_;
};

}  // namespace orvel::tools
