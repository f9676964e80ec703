#include "core/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include <cerrno>
#include <filesystem>

#include "core/clock.h"
#include "core/json.h"

namespace orvel {

Attr::Attr(std::string_view k, const std::vector<std::string>& list) : key(k) {
  boost::json::array a;
  for (const auto& s : list) a.emplace_back(boost::json::string(s));
  value = std::move(a);
}

std::shared_ptr<Logger> Logger::Open(const std::string& path, bool to_stdout) {
  std::shared_ptr<Logger> logger(new Logger());
  const auto dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) ::mkdir(dir.c_str(), 0755);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    logger->fds_.push_back(fd);
    logger->owned_fds_.push_back(fd);
  }
  if (to_stdout) logger->fds_.push_back(STDOUT_FILENO);
  return logger;
}

std::shared_ptr<Logger> Logger::ForFds(std::vector<int> fds) {
  std::shared_ptr<Logger> logger(new Logger());
  logger->fds_ = std::move(fds);
  return logger;
}

std::shared_ptr<Logger> Logger::Discard() { return std::shared_ptr<Logger>(new Logger()); }

Logger::~Logger() {
  for (int fd : owned_fds_) ::close(fd);
}

std::string Logger::FormatLine(LogLevel level, std::string_view msg,
                               std::initializer_list<Attr> attrs) {
  std::string line = "{\"time\":";
  json::AppendString(line, FormatRFC3339(std::chrono::system_clock::now(), true));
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
  for (int fd : fds_) {
    size_t off = 0;
    while (off < line.size()) {
      const ssize_t n = ::write(fd, line.data() + off, line.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // a broken output drops the line; logging never fails its caller
      off += static_cast<size_t>(n);
    }
  }
}

}  // namespace orvel
