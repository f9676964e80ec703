#include "relayserver/log_limiter.h"

namespace orvel::relayserver {

void LogLimiter::Log(LogLevel level, std::string_view msg, std::initializer_list<Attr> attrs,
                     Clock::time_point now) {
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(msg);
    if (it == windows_.end()) it = windows_.emplace(std::string(msg), Window{now}).first;
    Window& w = it->second;
    if (now - w.start >= window_) {
      dropped = w.dropped;
      w = Window{now};
    }
    if (w.written >= burst_) {
      ++w.dropped;
      return;
    }
    ++w.written;
  }
  if (dropped > 0) {
    log_->Log(level, "similar log lines were left out",
              {{"message", msg}, {"count", static_cast<unsigned long>(dropped)}});
  }
  log_->Log(level, msg, attrs);
}

}  // namespace orvel::relayserver
