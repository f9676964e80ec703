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

Logger::~Logger() = default;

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
  for (const auto& sink : sinks_) sink->Write(line);
}

}  // namespace orvel
