#include "tools/files/fileutil.h"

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
