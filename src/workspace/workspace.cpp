#include "workspace/workspace.h"

#include <mutex>

#include "core/text.h"
#include "platform/files.h"
#include "workspace/path.h"

namespace orvel::workspace {

Result<std::string> ResolvePath(std::string_view workspace, std::string_view path) {
  if (workspace.empty()) return Failf("workspace is not configured");
  if (IsAbsPath(path)) return CleanPath(path);
  auto abs = AbsPath(workspace);
  if (!abs) return Fail(Wrap("resolve workspace", abs.error()));
  return AbsPathFrom(path, *abs);
}

SharedWorkspace::SharedWorkspace(std::string initial) : workspace_(std::move(initial)) {}

std::string SharedWorkspace::Get() const {
  std::shared_lock lock(mu_);
  return workspace_;
}

Status SharedWorkspace::Set(std::string_view path) {
  if (!IsAbsPath(path)) return Failf("workspace path must be absolute, got {}", Quote(path));
  // A path with a NUL byte is refused by Stat (EINVAL) instead of being cut short.
  auto info = platform::Stat(std::string(path));
  if (!info) return Fail(Wrap("workspace path does not exist", info.error()));
  if (!info->IsDir()) return Failf("workspace path is not a directory: {}", path);
  std::string cleaned = CleanPath(path);
  ChangeCallback on_change;
  {
    std::unique_lock lock(mu_);
    workspace_ = cleaned;
    on_change = on_change_;
  }
  if (on_change) on_change(cleaned);
  return Ok();
}

void SharedWorkspace::SetOnChange(ChangeCallback on_change) {
  std::unique_lock lock(mu_);
  on_change_ = std::move(on_change);
}

}  // namespace orvel::workspace
