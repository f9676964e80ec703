#include "update/progress.h"

#include <fmt/format.h>

#include <algorithm>

namespace orvel::update {
namespace {

constexpr int kBarWidth = 24;
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

}  // namespace

std::string FormatSize(std::int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  int unit = 0;
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string ProgressLine(std::int64_t received, std::int64_t total, double bytes_per_second) {
  const std::string speed =
      FormatSize(static_cast<std::int64_t>(std::max(0.0, bytes_per_second))) + "/s";
  if (total <= 0) return fmt::format("{}  {}", FormatSize(received), speed);
  const std::int64_t shown = std::min(received, total);
  const int percent = static_cast<int>(shown * 100 / total);
  const int filled = static_cast<int>(shown * kBarWidth / total);
  return fmt::format("[{}{}] {:>3}%  {} / {}  {}", std::string(filled, '#'),
                     std::string(kBarWidth - filled, '.'), percent, FormatSize(shown),
                     FormatSize(total), speed);
}

DownloadProgress::DownloadProgress(std::ostream& out, bool terminal)
    : out_(out), terminal_(terminal), start_(Clock::now()) {}

double DownloadProgress::speed(Clock::time_point now) const {
  const double seconds = std::chrono::duration<double>(now - start_).count();
  return seconds > 0 ? static_cast<double>(received_) / seconds : 0;
}

void DownloadProgress::Update(std::int64_t received, std::int64_t total, Clock::time_point now) {
  received_ = received;
  if (total > 0) total_ = total;
  if (terminal_) {
    if (drawn_ && now - last_draw_ < kRedrawEvery) return;
    last_draw_ = now;
    drawn_ = true;
    out_ << "\r  " << ProgressLine(received_, total_, speed(now)) << std::flush;
    return;
  }
  if (total_ <= 0) return;
  const int quarters = static_cast<int>(std::min(received_, total_) * 4 / total_);
  if (quarters <= quarters_shown_) return;
  quarters_shown_ = quarters;
  out_ << "  Downloaded " << quarters * 25 << "% (" << FormatSize(std::min(received_, total_))
       << " of " << FormatSize(total_) << ")\n";
}

void DownloadProgress::Finish(Clock::time_point now) {
  if (terminal_) {
    out_ << "\r  " << ProgressLine(received_, total_ > 0 ? total_ : received_, speed(now)) << "\n";
    return;
  }
  if (total_ <= 0 || quarters_shown_ < 4) {
    out_ << "  Downloaded " << FormatSize(received_) << "\n";
  }
}

}  // namespace orvel::update
