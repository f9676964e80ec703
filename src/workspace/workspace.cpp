#include "workspace/workspace.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "core/text.h"
#include "workspace/path.h"

namespace orvel::workspace {

Result<std::string> ResolvePath(std::string_view workspace, std::string_view path) {
  if (workspace.empty()) return Failf("workspace is not configured");
  if (IsAbsPath(path)) return CleanPath(path);
  auto abs = AbsPath(workspace);
  if (!abs) return Fail(Wrap("resolve workspace", abs.error()));
  return JoinPath(*abs, path);
}

SharedWorkspace::SharedWorkspace(std::string initial) : workspace_(std::move(initial)) {}

std::string SharedWorkspace::Get() const {
  std::shared_lock lock(mu_);
  return workspace_;
}

Status SharedWorkspace::Set(std::string_view path) {
  if (!IsAbsPath(path)) return Failf("workspace path must be absolute, got {}", Quote(path));
  std::string text(path);
  struct stat st;
  // A NUL byte would cut the path short at the system call.
  int err = text.find('\0') != std::string::npos ? EINVAL
            : ::stat(text.c_str(), &st) != 0     ? errno
                                                 : 0;
  if (err != 0) return Fail(Wrap("workspace path does not exist", PathError("stat", path, err)));
  if (!S_ISDIR(st.st_mode)) return Failf("workspace path is not a directory: {}", path);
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
