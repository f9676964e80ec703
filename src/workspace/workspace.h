// The daemon's current workspace and path resolution against it.
//
// The workspace is the base for relative paths, not a boundary: absolute paths and paths that
// climb out with ".." are used as they are, and resolution is purely textual (links are not
// examined), because the tools that take paths already reach the whole machine.
#pragma once

#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel::workspace {

// Gives the full path of `path` against `workspace` (the text read from SharedWorkspace::Get):
// an absolute path cleaned, anything else joined to the absolute workspace and cleaned; an
// empty path is the workspace itself. Fails with "workspace is not configured" when workspace
// is empty (checked first) and "resolve workspace: %w" when a relative workspace cannot be
// made absolute against the current directory.
Result<std::string> ResolvePath(std::string_view workspace, std::string_view path);

// The current workspace, shared by every tool; one per daemon.
// Thread safety: Get and Set may run from many tasks at once; the change callback runs on the
// task that called Set, after the lock is released, so it may call Get.
class SharedWorkspace {
 public:
  using ChangeCallback = std::function<void(const std::string& workspace)>;

  // `initial` is kept exactly as configured (it may be relative).
  explicit SharedWorkspace(std::string initial);

  std::string Get() const;

  // Switches to the absolute directory `path` (stored cleaned) and then calls the change
  // callback with the stored value. Fails without any change with
  // "workspace path must be absolute, got %q", "workspace path does not exist: %w" or
  // "workspace path is not a directory: %s".
  Status Set(std::string_view path);

  // Installs the callback run after each successful Set; an empty function removes it.
  void SetOnChange(ChangeCallback on_change);

 private:
  mutable std::shared_mutex mu_;
  std::string workspace_;     // guarded by mu_
  ChangeCallback on_change_;  // guarded by mu_
};

}  // namespace orvel::workspace
