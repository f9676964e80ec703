// Keeps a stream of similar events from a peer (malformed frames, refused connections) from
// filling the log: each message is written at most `burst` times per window; the lines left
// out are counted and reported once the next window begins.
// Thread safety: all methods may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/logger.h"

namespace orvel::relayserver {

class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogLimiter(std::shared_ptr<Logger> log, int burst = 10,
                      Clock::duration window = std::chrono::seconds(10))
      : log_(std::move(log)), burst_(burst), window_(window) {}

  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(LogLevel::kWarn, msg, attrs);
  }
  void Log(LogLevel level, std::string_view msg, std::initializer_list<Attr> attrs,
           Clock::time_point now = Clock::now());

 private:
  struct Window {
    Clock::time_point start;
    int written = 0;
    std::uint64_t dropped = 0;
  };

  std::shared_ptr<Logger> log_;
  const int burst_;
  const Clock::duration window_;
  std::mutex mu_;
  std::map<std::string, Window, std::less<>> windows_;  // by message; guarded by mu_
};

}  // namespace orvel::relayserver
