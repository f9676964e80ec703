#include "platform/log_file.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "platform/windows/win_text.h"

namespace orvel::platform {
namespace {

// Appends to a C runtime descriptor; the logger serialises the calls.
class DescriptorLogSink : public LogSink {
 public:
  DescriptorLogSink(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~DescriptorLogSink() override {
    if (owned_) ::_close(fd_);
  }
  DescriptorLogSink(const DescriptorLogSink&) = delete;
  DescriptorLogSink& operator=(const DescriptorLogSink&) = delete;

  int fd() const { return fd_; }

  void Write(std::string_view line) override {
    while (!line.empty()) {
      const int n = ::_write(fd_, line.data(), static_cast<unsigned>(line.size()));
      if (n <= 0) return;  // a broken output drops the line; logging never fails its caller
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool owned_;
};

// Binary, so lines keep their "\n"; not inherited, so a child never holds the log open (which
// would also stop the rename of a rotation).
int openAppend(const std::string& path, FileMode mode) {
  const int pmode = (mode & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD;
  return ::_wopen(win::Widen(path).c_str(),
                  _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT, pmode);
}

// The log file, moved aside to PATH.1 when a line would take it past the size limit. The size
// is read from the file each time, so lines others append to it count too.
class RotatingLogSink : public LogSink {
 public:
  RotatingLogSink(std::string path, FileMode mode, std::uint64_t rotate_at, int fd)
      : path_(std::move(path)),
        mode_(mode),
        rotate_at_(rotate_at),
        file_(std::in_place, fd, true) {}

  void Write(std::string_view line) override {
    const long long size = ::_filelengthi64(file_->fd());
    if (size > 0 && static_cast<std::uint64_t>(size) + line.size() > rotate_at_) rotate();
    file_->Write(line);
  }

 private:
  void rotate() {
    // Windows renames no open file held without delete sharing: close ours first, and reopen
    // the old name should the move fail.
    file_.reset();
    const bool moved = MoveFileExW(win::Widen(path_).c_str(), win::Widen(path_ + ".1").c_str(),
                                   MOVEFILE_REPLACE_EXISTING);
    const int fd = openAppend(path_, mode_);
    if (fd >= 0) {
      file_.emplace(fd, true);
    } else if (moved) {
      if (const int old = openAppend(path_ + ".1", mode_); old >= 0) file_.emplace(old, true);
    }
    if (!file_) file_.emplace(-1, false);  // nothing to write to: lines are dropped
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
  const auto dir = std::filesystem::path(win::Widen(path)).parent_path();
  if (!dir.empty()) CreateDirectoryW(dir.c_str(), nullptr);
  if (auto file = OpenLogFile(path, modes.file, rotate_at)) sinks.push_back(std::move(*file));
  if (to_stdout) sinks.push_back(DescriptorSink(1));
  return Logger::ToSinks(std::move(sinks));
}

std::shared_ptr<Logger> DescriptorLogger(const std::vector<int>& fds) {
  std::vector<std::shared_ptr<LogSink>> sinks;
  for (int fd : fds) sinks.push_back(DescriptorSink(fd));
  return Logger::ToSinks(std::move(sinks));
}

}  // namespace orvel::platform
