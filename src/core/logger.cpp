#include "core/logger.h"

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include "core/clock.h"
#include "core/json.h"

namespace orvel {

Attr::Attr(std::string_view k, const std::vector<std::string>& list) : key(k) {
  boost::json::array a;
  for (const auto& s : list) a.emplace_back(boost::json::string(s));
  value = std::move(a);
}

std::shared_ptr<Logger> Logger::ToSinks(std::vector<std::shared_ptr<LogSink>> sinks) {
  std::shared_ptr<Logger> logger(new Logger());
  logger->sinks_ = std::move(sinks);
  return logger;
}

std::shared_ptr<Logger> Logger::Discard() { return std::shared_ptr<Logger>(new Logger()); }

Logger::~Logger() {
  std::lock_guard lock(mu_);
  if (limit_) EndWindowsLocked({}, true);
}

void Logger::SetRepeatLimit(RepeatLimit limit) {
  if (!limit.clock) limit.clock = [] { return std::chrono::steady_clock::now(); };
  std::lock_guard lock(mu_);
  limit_ = std::move(limit);
}

void Logger::WriteLocked(std::string_view line) {
  for (const auto& sink : sinks_) sink->Write(line);
}

void Logger::EndWindowsLocked(std::chrono::steady_clock::time_point now, bool all) {
  for (auto it = repeats_.begin(); it != repeats_.end();) {
    if (!all && now - it->second.start < limit_->window) {
      ++it;
      continue;
    }
    if (it->second.suppressed > 0) {
      std::string line = FormatLine(it->second.level, "similar lines suppressed",
                                    {{"similarTo", it->first}, {"count", it->second.suppressed}});
      line += '\n';
      WriteLocked(line);
    }
    it = repeats_.erase(it);
  }
}

std::string Logger::FormatLine(LogLevel level, std::string_view msg,
                               std::initializer_list<Attr> attrs) {
  std::string line = "{\"time\":";
  json::AppendString(line, FormatRfc3339(std::chrono::system_clock::now(), true));
  line += ",\"level\":";
  line += level == LogLevel::kDebug  ? "\"DEBUG\""
          : level == LogLevel::kInfo ? "\"INFO\""
          : level == LogLevel::kWarn ? "\"WARN\""
                                     : "\"ERROR\"";
  line += ",\"msg\":";
  json::AppendString(line, msg);
  for (const auto& a : attrs) {
    line += ',';
    json::AppendString(line, a.key);
    line += ':';
    json::AppendValue(line, a.value);
  }
  line += '}';
  return line;
}

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string line = FormatLine(level, msg, attrs);
  line += '\n';
  std::lock_guard lock(mu_);
  if (limit_ && level != LogLevel::kDebug) {
    const auto now = limit_->clock();
    EndWindowsLocked(now, false);
    auto it = repeats_.find(msg);
    if (it == repeats_.end()) {
      repeats_.emplace(std::string(msg), Repeats{level, now, 1, 0});
    } else if (it->second.written < limit_->lines) {
      ++it->second.written;
    } else {
      ++it->second.suppressed;
      return;
    }
  }
  WriteLocked(line);
}

}  // namespace orvel
