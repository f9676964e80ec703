#include "workspace/set_workspace.h"

#include <fmt/format.h>

#include "core/json.h"

namespace orvel::workspace {

Result<std::string> SetWorkspaceExecutor::Execute(const Context&, std::string_view raw_args) {
  std::string path;
  auto args = tools::ParseArgs(raw_args, "SetWorkspaceArgs");
  if (!args) return Fail(Wrap("parse args", args.error()));
  if (auto st = json::FieldReader(*args).String("path", path); !st) {
    return Fail(Wrap("parse args", st.error()));
  }
  if (path.empty()) return Failf("path is required");
  std::string old_workspace = workspace_->Get();
  if (auto st = workspace_->Set(path); !st) return Fail(st.error());
  return tools::TextResult(
      fmt::format("Workspace changed from {} to {}", old_workspace, workspace_->Get()));
}

}  // namespace orvel::workspace
