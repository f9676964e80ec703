// The tool catalogue of the daemon, registered once at start-up in a fixed order.
// Thread safety: runs on the connect body before the relay client starts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "browser/server.h"
#include "config/config.h"
#include "core/executor.h"
#include "core/logger.h"
#include "skills/manager.h"
#include "tools/net/tunnel.h"
#include "tools/process/process_manager.h"
#include "tools/registry.h"
#include "tools/workspace/set_workspace.h"
#include "workspace/workspace.h"

namespace orvel::daemon {

// What the tools are built from.
struct ToolDeps {
  std::shared_ptr<workspace::SharedWorkspace> workspace;
  const config::Config* config = nullptr;
  const std::vector<std::string>* capabilities = nullptr;
  std::shared_ptr<Logger> log;
  std::shared_ptr<tools::ProcessManager> processes;
  std::shared_ptr<tools::TunnelManager> tunnels;
  Executor* executor = nullptr;  // the daemon's, for tools that spread work over threads
  tools::WorkspaceSwitched on_workspace_switched;  // after each set_workspace switch
  std::shared_ptr<skills::Manager> skills;         // the skill tools' one manager
  std::shared_ptr<browser::Server> browser;        // the browser tools forward to it
};

void RegisterTools(tools::ToolRegistry& registry, const ToolDeps& deps);

// The relay secret stays this process's: commands, processes and shells (SSH ones too) run for
// the tools' users never see the environment variable it came from. Call before they start.
void WithholdSecretFromChildren(const config::Config& config);

}  // namespace orvel::daemon
