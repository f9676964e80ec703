#include "state/files.h"

namespace orvel::state {

Status ReplaceFile(const std::string& link_or_path, std::string_view data,
                   platform::FileMode mode) {
  // A state file that the user made a link (say into a dotfiles folder) is replaced where the
  // link points, so the link keeps working.
  std::string path = link_or_path;
  if (auto info = platform::Lstat(path); info && info->type == platform::FileType::kSymlink) {
    if (auto resolved = platform::RealPath(path)) path = std::move(*resolved);
  }
  auto replaced = platform::ReplaceFile(path, data, mode);
  if (replaced) return Ok();
  // State errors name the state file, not the temporary one beside it.
  const std::string_view step = replaced.error().kind();
  return Fail(PathError(step == platform::kReplaceCreate ? "open" : step, path,
                        replaced.error().sys_errno()));
}

}  // namespace orvel::state
