#include "daemon/register_tools.h"

#include <cstdlib>

#include <algorithm>

#include "browser/tools.h"
#include "platform/process.h"
#include "tools/exec/execute_command.h"
#include "tools/files/files.h"
#include "tools/net/health_check.h"
#include "tools/net/screenshot.h"
#include "tools/net/tunnel.h"
#include "tools/process/process_tools.h"
#include "tools/search/grep.h"
#include "tools/skills/skill_tools.h"
#include "tools/workspace/set_workspace.h"

namespace orvel::daemon {

void WithholdSecretFromChildren(const config::Config& config) {
  for (const char* name : {"ORVEL_SECRET", "SECRET"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && !config.secret.empty() && config.secret == value) {
      platform::WithholdFromChildren(name);
    }
  }
}

// The order is part of the catalogue; each tool family adds its lines at its place (and its
// library to this folder's CMakeLists.txt):
//   read_file, write_file, list_directory, delete_file, glob_files   (shared workspace, size
//                                                                      limit)
//   grep_files        (rg when on PATH, else the built-in searcher with the size limit)
//   execute_command   (shared workspace, block list)
//   str_replace
//   tunnel_start, tunnel_stop, tunnel_list                             (tunnel manager)
//   process_start, process_list, process_logs, process_stop           (process manager)
//   set_workspace
//   health_check
//   skill_list, skill_load, skill_save, skill_delete, skill_import     (skills manager)
//   screenshot_url, screenshot_element   only when capabilities contain "screenshot"
//   one forwarding tool per browser tool name, last                   (browser server)
// execute_command and the process tools are registered even without the "shell" capability.
void RegisterTools(tools::ToolRegistry& registry, const ToolDeps& deps) {
  using namespace tools;
  const std::int64_t max_size = deps.config->max_file_size;
  const FilesystemConfig fs{deps.workspace, max_size};
  const ShellConfig shell{deps.workspace, deps.config->blocklist};
  registry.Register(std::make_shared<ReadFileExecutor>(fs));
  registry.Register(std::make_shared<WriteFileExecutor>(fs));
  registry.Register(std::make_shared<ListDirectoryExecutor>(fs));
  registry.Register(std::make_shared<DeleteFileExecutor>(fs));
  registry.Register(std::make_shared<GlobFilesExecutor>(fs));
  registry.Register(NewGrepFilesTool(deps.workspace, ChooseGrepProvider(max_size, deps.executor)));
  registry.Register(std::make_shared<ExecuteCommandExecutor>(shell));
  registry.Register(std::make_shared<StrReplaceExecutor>(CodeEditConfig{deps.workspace, max_size}));
  registry.Register(std::make_shared<TunnelStartExecutor>(deps.tunnels));
  registry.Register(std::make_shared<TunnelStopExecutor>(deps.tunnels));
  registry.Register(std::make_shared<TunnelListExecutor>(deps.tunnels));
  registry.Register(std::make_shared<ProcessStartExecutor>(deps.processes, shell));
  registry.Register(std::make_shared<ProcessListExecutor>(deps.processes));
  registry.Register(std::make_shared<ProcessLogsExecutor>(deps.processes));
  registry.Register(std::make_shared<ProcessStopExecutor>(deps.processes));
  registry.Register(
      std::make_shared<SetWorkspaceExecutor>(deps.workspace, deps.on_workspace_switched));
  registry.Register(std::make_shared<HealthCheckExecutor>());
  if (deps.skills) {
    registry.Register(std::make_shared<SkillListExecutor>(deps.skills));
    registry.Register(std::make_shared<SkillLoadExecutor>(deps.skills));
    registry.Register(std::make_shared<SkillSaveExecutor>(deps.skills));
    registry.Register(std::make_shared<SkillDeleteExecutor>(deps.skills));
    registry.Register(std::make_shared<SkillImportExecutor>(deps.skills));
  }
  if (std::ranges::find(*deps.capabilities, "screenshot") != deps.capabilities->end()) {
    // Looked up once: a browser removed later makes the tools fail, not disappear.
    const ScreenshotConfig screenshot{FindChrome()};
    registry.Register(std::make_shared<ScreenshotUrlExecutor>(screenshot));
    registry.Register(std::make_shared<ScreenshotElementExecutor>(screenshot));
  }
  // The browser tools come last.
  if (deps.browser) browser::RegisterBrowserTools(registry, deps.browser);
}

}  // namespace orvel::daemon
