#include "core/context.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace orvel {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;                                                  // guarded by mu
  std::optional<Clock::time_point> deadline;                               // fixed at creation
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;  // guarded by mu
  std::vector<std::weak_ptr<State>> children;                              // guarded by mu
  std::uint64_t next_id = 1;                                               // guarded by mu
  std::shared_ptr<State> parent;

  void CancelTree() {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> run;
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      run.swap(callbacks);
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& [id, f] : run) f();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->CancelTree();
    }
  }
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->deadline = s_->deadline;
  child->parent = s_;
  bool parent_cancelled;
  {
    std::lock_guard lock(s_->mu);
    parent_cancelled = s_->cancelled;
    if (!parent_cancelled) {
      // Drop links to children that are gone, so long-lived parents do not grow.
      std::erase_if(s_->children, [](const auto& w) { return w.expired(); });
      s_->children.push_back(child);
    }
  }
  if (parent_cancelled) child->cancelled = true;
  return Context(child);
}

Context Context::WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }

Context Context::WithDeadline(Clock::time_point t) const {
  Context c = WithCancel();
  if (!c.s_->deadline || t < *c.s_->deadline) c.s_->deadline = t;
  return c;
}

void Context::Cancel() const { s_->CancelTree(); }

bool Context::Done() const {
  {
    std::lock_guard lock(s_->mu);
    if (s_->cancelled) return true;
  }
  return s_->deadline && Clock::now() >= *s_->deadline;
}

Error Context::Err() const {
  {
    std::lock_guard lock(s_->mu);
    if (s_->cancelled) return Error("context canceled");
  }
  if (s_->deadline && Clock::now() >= *s_->deadline) return Error("context deadline exceeded");
  return Error();
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return s_->deadline; }

bool Context::WaitFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
  std::unique_lock lock(s_->mu);
  s_->cv.wait_until(lock, until, [&] { return s_->cancelled; });
  lock.unlock();
  return Done();
}

void Context::Wait() const {
  while (!WaitFor(std::chrono::hours(24))) {
  }
}

std::uint64_t Context::OnCancel(std::function<void()> f) const {
  {
    std::lock_guard lock(s_->mu);
    if (!s_->cancelled) {
      const std::uint64_t id = s_->next_id++;
      s_->callbacks.emplace_back(id, std::move(f));
      return id;
    }
  }
  f();
  return 0;
}

void Context::RemoveCallback(std::uint64_t id) const {
  std::lock_guard lock(s_->mu);
  std::erase_if(s_->callbacks, [id](const auto& p) { return p.first == id; });
}

}  // namespace orvel
