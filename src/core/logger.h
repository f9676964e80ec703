// The daemon's JSON-lines logger.
//
// One object per line: "time" (RFC 3339, local, up to nine fraction digits), "level", "msg",
// then the attributes in the order given. Lines go to the outputs the logger was made with (the
// daemon's: the log file and, unless headless, standard output, see platform/log_file.h); each line
// is handed to each output whole and under one lock, so lines from several threads never
// interleave.
// Thread safety: all methods may be called from any thread.
#pragma once

#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace orvel {

// One log attribute. Values are strings, numbers, booleans or lists; errors become their text.
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(boost::json::string(v)) {}
  Attr(std::string_view k, const char* v) : key(k), value(boost::json::string(v)) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(boost::json::string(v)) {}
  Attr(std::string_view k, bool v) : key(k), value(v) {}
  Attr(std::string_view k, int v) : key(k), value(static_cast<std::int64_t>(v)) {}
  Attr(std::string_view k, long v) : key(k), value(static_cast<std::int64_t>(v)) {}
  Attr(std::string_view k, long long v) : key(k), value(static_cast<std::int64_t>(v)) {}
  Attr(std::string_view k, unsigned v) : key(k), value(static_cast<std::uint64_t>(v)) {}
  Attr(std::string_view k, unsigned long v) : key(k), value(static_cast<std::uint64_t>(v)) {}
  Attr(std::string_view k, unsigned long long v) : key(k), value(static_cast<std::uint64_t>(v)) {}
  Attr(std::string_view k, double v) : key(k), value(v) {}
  Attr(std::string_view k, const Error& e) : key(k), value(boost::json::string(e.message())) {}
  Attr(std::string_view k, const std::vector<std::string>& list);
  Attr(std::string_view k, boost::json::value v) : key(k), value(std::move(v)) {}

  std::string key;
  boost::json::value value;
};

enum class LogLevel { kDebug, kInfo, kWarn, kError };

// Repeats of one message beyond `lines` within `window` of its first are not written; once the
// window has passed, one record "similar lines suppressed" {"similarTo","count"} at their level
// says how many were left out (written with the next record of any message, or when the logger
// goes).
struct RepeatLimit {
  int lines = 10;
  std::chrono::milliseconds window = std::chrono::seconds(1);
  // The time source; a test's own clock, or the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// One output of a logger. Write gets one whole line, its line feed included, and never fails
// its caller: an output that breaks drops the line. The logger never calls one sink from two
// threads at once.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view line) = 0;
};

class Logger {
 public:
  // Writes each line to every sink in turn; with none, lines are dropped.
  static std::shared_ptr<Logger> ToSinks(std::vector<std::shared_ptr<LogSink>> sinks);
  static std::shared_ptr<Logger> Discard();

  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(LogLevel::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(LogLevel::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(LogLevel::kError, msg, attrs);
  }
  // Records per unit of traffic (one per SSH data chunk): dropped unless SetDebug(true), so
  // daemon.log does not grow with the bytes a session moves.
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    if (debug_.load(std::memory_order_relaxed)) Log(LogLevel::kDebug, msg, attrs);
  }
  void SetDebug(bool on) { debug_.store(on, std::memory_order_relaxed); }
  // Limits repeated messages (debug records excepted), so that a flood of one event (refused
  // connections, bad frames) cannot fill the disk. Off until called. Requires: called before
  // the logger is shared with other threads.
  void SetRepeatLimit(RepeatLimit limit);
  void Log(LogLevel level, std::string_view msg, std::initializer_list<Attr> attrs);

  // The line that Log would write, without the trailing newline. Exposed for tests.
  static std::string FormatLine(LogLevel level, std::string_view msg,
                                std::initializer_list<Attr> attrs);

 private:
  // One message's current window.
  struct Repeats {
    LogLevel level = LogLevel::kInfo;
    std::chrono::steady_clock::time_point start;
    int written = 0;
    int suppressed = 0;
  };

  Logger() = default;
  void WriteLocked(std::string_view line);
  // Reports and forgets the windows that have ended by now.
  void EndWindowsLocked(std::chrono::steady_clock::time_point now, bool all);

  std::atomic<bool> debug_{false};
  std::mutex mu_;
  std::vector<std::shared_ptr<LogSink>> sinks_;  // written under mu_
  std::optional<RepeatLimit> limit_;
  std::map<std::string, Repeats, std::less<>> repeats_;  // guarded by mu_; by message
};

}  // namespace orvel
