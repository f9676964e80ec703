#include "skills/watcher.h"

#include <set>

#include "platform/files.h"
#include "workspace/path.h"

namespace orvel::skills {

Result<std::unique_ptr<Watcher>> Watcher::New(Options options) {
  if (options.executor == nullptr) return Failf("skills watcher needs an executor");
  if (!options.log) options.log = Logger::Discard();
  std::unique_ptr<Watcher> watcher(new Watcher(std::move(options)));
  auto notifier = platform::FileWatcher::Start(
      [raw = watcher.get()](const platform::FileEvent& e) { raw->onEvent(e); });
  if (!notifier) return Fail(notifier.error());
  watcher->notifier_ = std::move(*notifier);
  return watcher;
}

Watcher::~Watcher() { Stop(); }

void Watcher::SetPaths(const std::vector<std::string>& paths) {
  std::set<std::string> wanted;
  for (const auto& p : paths) {
    if (p.empty()) continue;
    std::string clean = workspace::CleanPath(p);
    if (auto real = platform::RealPath(clean); real && *real != clean) wanted.insert(*real);
    wanted.insert(std::move(clean));
  }
  std::lock_guard lock(mu_);
  if (!notifier_) return;
  for (auto it = paths_.begin(); it != paths_.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    if (it->second) notifier_->Unwatch(it->first);
    it = paths_.erase(it);
  }
  for (const auto& p : wanted) {
    if (paths_.contains(p)) continue;
    auto info = platform::Stat(p);
    if (!info) {
      options_.log->Debug("skills watch add failed", {{"path", p}, {"error", info.error()}});
      continue;
    }
    if (!info->IsDir()) {
      paths_[p] = false;
      continue;
    }
    if (auto st = notifier_->Watch(p, /*recursive=*/false); !st) {
      options_.log->Debug("skills watch add failed", {{"path", p}, {"error", st.error()}});
      continue;
    }
    paths_[p] = true;
  }
}

std::vector<std::string> Watcher::Paths() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [p, told] : paths_) out.push_back(p);
  return out;
}

void Watcher::onEvent(const platform::FileEvent& e) {
  using Kind = platform::FileEvent::Kind;
  if (e.kind == Kind::kOverflow) {
    options_.log->Warn("skills watcher error", {{"error", "file change events were lost"}});
  }
  // A watched folder that went away lost its kernel watch: forget it, so that the next
  // SetPaths watches it again once it is back.
  if (e.kind == Kind::kRemoved || e.kind == Kind::kRenamed) {
    const std::string& gone = e.kind == Kind::kRemoved ? e.path : e.old_path;
    std::lock_guard lock(mu_);
    paths_.erase(gone);
  }
  std::lock_guard lock(loop_mu_);
  event_pending_ = true;
  loop_cv_.notify_all();
}

Status Watcher::Start() {
  {
    std::lock_guard lock(loop_mu_);
    if (running_ || stopping_) return Ok();
    running_ = true;
  }
  if (auto st = options_.executor->StartThread([this] { loop(); }); !st) {
    std::lock_guard lock(loop_mu_);
    running_ = false;
    loop_cv_.notify_all();
    return Fail(Wrap("start skills watcher", st.error()));
  }
  return Ok();
}

void Watcher::loop() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(loop_mu_);
  auto next_tick = Clock::now() + options_.period;
  bool due = false;  // a debounced call is waiting for `fire`
  Clock::time_point fire;
  while (!stopping_) {
    const auto wake = due && fire < next_tick ? fire : next_tick;
    loop_cv_.wait_until(lock, wake, [&] { return stopping_ || event_pending_; });
    if (stopping_) break;
    if (event_pending_) {
      event_pending_ = false;
      due = true;
      fire = Clock::now() + options_.debounce;
      continue;
    }
    const auto now = Clock::now();
    const bool debounced = due && now >= fire;
    if (!debounced && now < next_tick) continue;
    if (debounced) {
      due = false;
    } else {
      next_tick = now + options_.period;
    }
    lock.unlock();
    options_.on_change();
    lock.lock();
  }
  running_ = false;
  loop_cv_.notify_all();
}

void Watcher::Stop() {
  {
    std::lock_guard lock(loop_mu_);
    stopping_ = true;
    loop_cv_.notify_all();
  }
  // The notifier's thread may be waiting for mu_ in onEvent: end it without holding mu_.
  std::unique_ptr<platform::FileWatcher> notifier;
  {
    std::lock_guard lock(mu_);
    notifier = std::move(notifier_);
  }
  notifier.reset();
  std::unique_lock lock(loop_mu_);
  loop_cv_.wait(lock, [&] { return !running_; });
}

}  // namespace orvel::skills
