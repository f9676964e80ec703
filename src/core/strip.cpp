#include "core/strip.h"

#include <cstdint>

namespace orvel {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at the start of s (1 to 4), or 0 when it is not
// one (stray continuation byte, overlong form, surrogate, above U+10FFFF, or cut short).
std::size_t validSequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const std::uint8_t c = b(0);
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;
  if (c < 0xE0) return cont(1) ? 2 : 0;
  if (c < 0xF0) {
    if (s.size() < 2) return 0;
    const std::uint8_t lo = c == 0xE0 ? 0xA0 : 0x80;
    const std::uint8_t hi = c == 0xED ? 0x9F : 0xBF;
    return b(1) >= lo && b(1) <= hi && cont(2) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (s.size() < 2) return 0;
    const std::uint8_t lo = c == 0xF0 ? 0x90 : 0x80;
    const std::uint8_t hi = c == 0xF4 ? 0x8F : 0xBF;
    return b(1) >= lo && b(1) <= hi && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

bool isCleanText(std::string_view data) {
  for (std::size_t i = 0; i < data.size();) {
    if (data[i] == '\0') return false;
    const std::size_t n = validSequence(data.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::string StripBinaryBytes(std::string_view data) {
  if (isCleanText(data)) return std::string(data);
  std::string out;
  out.reserve(data.size() + 16);
  bool in_invalid_run = false;
  for (std::size_t i = 0; i < data.size();) {
    if (data[i] == '\0') {
      out += kReplacement;
      in_invalid_run = false;
      ++i;
      continue;
    }
    const std::size_t n = validSequence(data.substr(i));
    if (n == 0) {
      if (!in_invalid_run) out += kReplacement;
      in_invalid_run = true;
      ++i;
      continue;
    }
    out.append(data.substr(i, n));
    in_invalid_run = false;
    i += n;
  }
  return out;
}

}  // namespace orvel
