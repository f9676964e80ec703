#include "platform/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace orvel::platform {
namespace {

// Appends to a descriptor; the logger serialises the calls.
class DescriptorLogSink : public LogSink {
 public:
  DescriptorLogSink(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~DescriptorLogSink() override {
    if (owned_) ::close(fd_);
  }
  DescriptorLogSink(const DescriptorLogSink&) = delete;
  DescriptorLogSink& operator=(const DescriptorLogSink&) = delete;

  void Write(std::string_view line) override {
    while (!line.empty()) {
      const ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a broken output drops the line; logging never fails its caller
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool owned_;
};

}  // namespace

std::shared_ptr<LogSink> DescriptorSink(int fd) {
  return std::make_shared<DescriptorLogSink>(fd, false);
}

Result<std::shared_ptr<LogSink>> OpenLogFile(const std::string& path, FileMode mode) {
  // A NUL byte would cut the path short at the system call.
  if (path.find('\0') != std::string::npos) return Fail(PathError("open", path, EINVAL));
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return Fail(PathError("open", path, errno));
  return std::shared_ptr<LogSink>(std::make_shared<DescriptorLogSink>(fd, true));
}

std::shared_ptr<Logger> OpenLogger(const std::string& path, bool to_stdout, LogFileModes modes) {
  std::vector<std::shared_ptr<LogSink>> sinks;
  const auto dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) (void)::mkdir(dir.c_str(), static_cast<mode_t>(modes.dir));
  if (auto file = OpenLogFile(path, modes.file)) sinks.push_back(std::move(*file));
  if (to_stdout) sinks.push_back(DescriptorSink(STDOUT_FILENO));
  return Logger::ToSinks(std::move(sinks));
}

std::shared_ptr<Logger> DescriptorLogger(const std::vector<int>& fds) {
  std::vector<std::shared_ptr<LogSink>> sinks;
  for (int fd : fds) sinks.push_back(DescriptorSink(fd));
  return Logger::ToSinks(std::move(sinks));
}

}  // namespace orvel::platform
