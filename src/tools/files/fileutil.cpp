#include "tools/files/fileutil.h"

#include <deque>

#include "tools/files/skip_dirs.h"
#include "workspace/path.h"

namespace orvel::tools {

void FileMutex::Lock(const std::string& path) {
  Entry* entry;
  {
    std::lock_guard lock(mu_);
    auto& slot = locks_[path];
    if (!slot) slot = std::make_unique<Entry>();
    ++slot->users;
    entry = slot.get();
  }
  entry->mu.lock();
}

void FileMutex::Unlock(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = locks_.find(path);
  if (it == locks_.end()) return;
  it->second->mu.unlock();
  // A waiter counted in `users` keeps the entry alive until it has taken and released it.
  if (--it->second->users == 0) locks_.erase(it);
}

std::size_t FileMutex::Size() {
  std::lock_guard lock(mu_);
  return locks_.size();
}

namespace {

bool isTempName(std::string_view name) {
  constexpr std::string_view kPrefix = ".orvel-";
  if (!name.starts_with(kPrefix) || name.size() == kPrefix.size()) return false;
  name.remove_prefix(kPrefix.size());
  return name.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::vector<std::string> RemoveStaleTempFiles(const std::string& dir, const StaleTempSweep& sweep) {
  std::vector<std::string> removed;
  std::deque<std::pair<std::string, int>> todo = {{dir, 0}};
  for (std::size_t visited = 0; !todo.empty() && visited < sweep.max_dirs; ++visited) {
    auto [path, level] = std::move(todo.front());
    todo.pop_front();
    auto entries = platform::ListDir(path);
    if (!entries) continue;
    for (const auto& e : *entries) {
      const std::string full = workspace::JoinPath(path, e.name);
      if (e.type == platform::FileType::kDirectory) {
        if (level < sweep.depth && !IsSkipDir(e.name)) todo.emplace_back(full, level + 1);
        continue;
      }
      if (e.type != platform::FileType::kRegular || !isTempName(e.name)) continue;
      auto info = platform::Lstat(full);
      if (!info || info->mtime > sweep.now - sweep.age) continue;
      if (platform::RemoveFile(full)) removed.push_back(full);
    }
  }
  return removed;
}

FileMutex& FileLocks() {
  static FileMutex table;
  return table;
}

Status AtomicWriteFile(const std::string& target, std::string_view data, platform::FileMode perm,
                       const WriteFaultHook& fault) {
  auto replaced = platform::ReplaceFile(target, data, perm, fault);
  if (replaced) return Ok();
  const std::string_view step = replaced.error().kind();
  const std::string_view context = step == platform::kReplaceCreate  ? "create temp file"
                                   : step == platform::kReplaceChmod ? "chmod temp file"
                                   : step == platform::kReplaceWrite ? "write temp file"
                                   : step == platform::kReplaceSync  ? "sync temp file"
                                   : step == platform::kReplaceClose ? "close temp file"
                                                                     : "rename temp to target";
  return Fail(Wrap(context, replaced.error()));
}

}  // namespace orvel::tools
