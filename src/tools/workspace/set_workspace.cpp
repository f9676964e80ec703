#include "tools/workspace/set_workspace.h"

#include <fmt/format.h>

#include "core/json.h"

namespace orvel::tools {

Result<std::string> SetWorkspaceExecutor::Execute(const Context& ctx, std::string_view raw_args) {
  std::string path;
  auto args = ParseArgs(raw_args, "SetWorkspaceArgs");
  if (!args) return Fail(Wrap("parse args", args.error()));
  if (auto st = json::FieldReader(*args).String("path", path); !st) {
    return Fail(Wrap("parse args", st.error()));
  }
  if (path.empty()) return Failf("path is required");
  std::lock_guard lock(switch_mu_);
  std::string old_workspace = workspace_->Get();
  if (auto st = workspace_->Set(path); !st) return Fail(st.error());
  const std::string now = workspace_->Get();
  if (on_switched_) on_switched_(ctx, now);
  return TextResult(fmt::format("Workspace changed from {} to {}", old_workspace, now));
}

}  // namespace orvel::tools
