// How a download shows its progress: on a terminal one line redrawn in place (a bar, the
// percentage, the size received of the whole, the speed); elsewhere (a log, a pipe) a plain line
// at each quarter, so a captured output stays short.
// Thread safety: one reporter per download, used by the thread running it.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

namespace orvel::update {

// "512 B", "12.0 KiB", "3.4 MiB", "1.2 GiB".
std::string FormatSize(std::int64_t bytes);

// The terminal line without its leading "\r": "[#####...]  42%  12.0 MiB / 28.5 MiB  3.2 MiB/s";
// without a known total, "12.0 MiB  3.2 MiB/s".
std::string ProgressLine(std::int64_t received, std::int64_t total, double bytes_per_second);

class DownloadProgress {
 public:
  using Clock = std::chrono::steady_clock;
  DownloadProgress(std::ostream& out, bool terminal);
  // Bytes received so far and the announced total (0: unknown).
  void Update(std::int64_t received, std::int64_t total, Clock::time_point now = Clock::now());
  // Ends the terminal line; prints the last plain line when it is still due.
  void Finish(Clock::time_point now = Clock::now());

 private:
  double speed(Clock::time_point now) const;

  std::ostream& out_;
  const bool terminal_;
  const Clock::time_point start_;
  Clock::time_point last_draw_{};
  std::int64_t received_ = 0;
  std::int64_t total_ = 0;
  int quarters_shown_ = 0;  // plain mode: lines printed so far, one per quarter
  bool drawn_ = false;
};

}  // namespace orvel::update
