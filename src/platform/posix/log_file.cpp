#include "platform/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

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

  int fd() const { return fd_; }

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

int openAppend(const std::string& path, FileMode mode) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, static_cast<mode_t>(mode));
}

// The log file, moved aside to PATH.1 when a line would take it past the size limit. The size
// is read from the file each time, so lines others append to it (a detached daemon's stderr)
// count too.
class RotatingLogSink : public LogSink {
 public:
  RotatingLogSink(std::string path, FileMode mode, std::uint64_t rotate_at, int fd)
      : path_(std::move(path)),
        mode_(mode),
        rotate_at_(rotate_at),
        file_(std::in_place, fd, true) {}

  void Write(std::string_view line) override {
    struct stat st {};
    if (::fstat(file_->fd(), &st) == 0 && st.st_size > 0 &&
        static_cast<std::uint64_t>(st.st_size) + line.size() > rotate_at_) {
      rotate();
    }
    file_->Write(line);
  }

 private:
  void rotate() {
    if (::rename(path_.c_str(), (path_ + ".1").c_str()) != 0) return;
    const int fd = openAppend(path_, mode_);
    if (fd < 0) return;  // the lines go on to PATH.1 until a new file can be made
    file_.emplace(fd, true);
  }

  std::string path_;
  FileMode mode_;
  std::uint64_t rotate_at_;
  std::optional<DescriptorLogSink> file_;
};

}  // namespace

std::shared_ptr<LogSink> DescriptorSink(int fd) {
  return std::make_shared<DescriptorLogSink>(fd, false);
}

Result<std::shared_ptr<LogSink>> OpenLogFile(const std::string& path, FileMode mode,
                                             std::uint64_t rotate_at) {
  // A NUL byte would cut the path short at the system call.
  if (path.find('\0') != std::string::npos) return Fail(PathError("open", path, EINVAL));
  const int fd = openAppend(path, mode);
  if (fd < 0) return Fail(PathError("open", path, errno));
  if (rotate_at > 0)
    return std::shared_ptr<LogSink>(std::make_shared<RotatingLogSink>(path, mode, rotate_at, fd));
  return std::shared_ptr<LogSink>(std::make_shared<DescriptorLogSink>(fd, true));
}

std::shared_ptr<Logger> OpenLogger(const std::string& path, bool to_stdout, LogFileModes modes,
                                   std::uint64_t rotate_at) {
  std::vector<std::shared_ptr<LogSink>> sinks;
  const auto dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) (void)::mkdir(dir.c_str(), static_cast<mode_t>(modes.dir));
  if (auto file = OpenLogFile(path, modes.file, rotate_at)) sinks.push_back(std::move(*file));
  if (to_stdout) sinks.push_back(DescriptorSink(STDOUT_FILENO));
  return Logger::ToSinks(std::move(sinks));
}

std::shared_ptr<Logger> DescriptorLogger(const std::vector<int>& fds) {
  std::vector<std::shared_ptr<LogSink>> sinks;
  for (int fd : fds) sinks.push_back(DescriptorSink(fd));
  return Logger::ToSinks(std::move(sinks));
}

}  // namespace orvel::platform
