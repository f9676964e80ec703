#include "core/clock.h"

#include <fmt/format.h>

#include <ctime>

namespace orvel {

std::string FormatRfc3339(SystemTime t, bool nanos) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto frac = duration_cast<nanoseconds>(since - secs);
  if (frac.count() < 0) {
    secs -= seconds(1);
    frac += seconds(1);
  }
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos && frac.count() != 0) {
    std::string digits = fmt::format("{:09}", frac.count());
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  // The local time read as if it were UTC, less the instant: the offset (tm_gmtoff, which not
  // every C library has).
  const auto local_as_utc = sys_days{year{tm.tm_year + 1900} / (tm.tm_mon + 1) / tm.tm_mday} +
                            hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec);
  const long off = static_cast<long>((local_as_utc.time_since_epoch() - secs).count());
  if (off == 0) {
    out += 'Z';
  } else {
    const long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  std::uint64_t u = n < 0 ? static_cast<std::uint64_t>(-n) : static_cast<std::uint64_t>(n);
  if (u < 1'000'000'000ULL) {
    // Below one second: the largest unit that keeps an integer part.
    auto frac = [](std::uint64_t v, std::uint64_t unit) {
      std::string s = std::to_string(v / unit);
      std::uint64_t rest = v % unit;
      if (rest) {
        std::string digits = std::to_string(unit + rest).substr(1);
        while (digits.back() == '0') digits.pop_back();
        s += "." + digits;
      }
      return s;
    };
    if (u < 1000) return sign + std::to_string(u) + "ns";
    if (u < 1'000'000) return sign + frac(u, 1000) + "µs";
    return sign + frac(u, 1'000'000) + "ms";
  }
  const std::uint64_t total_s = u / 1'000'000'000ULL;
  const std::uint64_t ns = u % 1'000'000'000ULL;
  std::string secs = std::to_string(total_s % 60);
  if (ns) {
    std::string digits = fmt::format("{:09}", ns);
    while (digits.back() == '0') digits.pop_back();
    secs += "." + digits;
  }
  const std::uint64_t mins = total_s / 60;
  if (mins == 0) return sign + secs + "s";
  if (mins < 60) return sign + std::to_string(mins) + "m" + secs + "s";
  return sign + std::to_string(mins / 60) + "h" + std::to_string(mins % 60) + "m" + secs + "s";
}

}  // namespace orvel
