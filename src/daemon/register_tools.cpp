#include "daemon/register_tools.h"

#include "workspace/set_workspace.h"

namespace orvel::daemon {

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
void registerTools(tools::ToolRegistry& registry, const ToolDeps& deps) {
  registry.Register(std::make_shared<workspace::SetWorkspaceExecutor>(deps.workspace));
}

}  // namespace orvel::daemon
