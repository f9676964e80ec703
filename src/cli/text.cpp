#include "cli/text.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <ctime>

namespace orvel::cli {

std::string ShortId(std::string_view id, std::size_t n) {
  return std::string(id.substr(0, std::min(n, id.size())));
}

std::string JsonEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string PadRight(std::string_view s, std::size_t width) {
  std::size_t visible = 0;
  for (unsigned char c : s) {
    if ((c & 0xc0) != 0x80) ++visible;
  }
  std::string out(s);
  if (visible < width) out.append(width - visible, ' ');
  return out;
}

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool number(std::string_view s, std::size_t at, std::size_t len, int& out) {
  if (at + len > s.size()) return false;
  for (std::size_t i = at; i < at + len; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return std::from_chars(s.data() + at, s.data() + at + len, out).ec == std::errc();
}

}  // namespace

std::string LocalTime(std::string_view t) {
  int y, mo, d, h, mi, sec;
  if (!number(t, 0, 4, y) || t.size() < 20 || t[4] != '-' || !number(t, 5, 2, mo) || t[7] != '-' ||
      !number(t, 8, 2, d) || (t[10] != 'T' && t[10] != 't') || !number(t, 11, 2, h) ||
      t[13] != ':' || !number(t, 14, 2, mi) || t[16] != ':' || !number(t, 17, 2, sec)) {
    return "";
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return "";
  std::size_t at = 19;
  if (t[at] == '.') {
    ++at;
    const std::size_t digits = at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    if (at == digits) return "";
  }
  std::int64_t offset = 0;
  if (at + 1 == t.size() && (t[at] == 'Z' || t[at] == 'z')) {
    offset = 0;
  } else if (at + 6 == t.size() && (t[at] == '+' || t[at] == '-') && t[at + 3] == ':') {
    int oh, om;
    if (!number(t, at + 1, 2, oh) || !number(t, at + 4, 2, om)) return "";
    offset = (oh * 60 + om) * 60 * (t[at] == '-' ? -1 : 1);
  } else {
    return "";
  }
  const std::int64_t epoch =
      daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
      mi * 60 + sec - offset;
  const std::time_t tt = static_cast<std::time_t>(epoch);
  // The command-line program is single-threaded where it prints times.
  const std::tm* local = std::localtime(&tt);
  if (local == nullptr) return "";
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", local) == 0) return "";
  return buf;
}

std::string ShellQuote(std::string_view s) {
  const bool plain = !s.empty() && s.find_first_not_of(
                                       "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRS"
                                       "TUVWXYZ0123456789_@%+=:,./-") == std::string_view::npos;
  if (plain) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace orvel::cli
