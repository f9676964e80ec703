// Small text helpers shared by the command bodies.
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace orvel::cli {

// The first n characters of an id (the whole id when shorter).
std::string ShortId(std::string_view id, std::size_t n = 8);

// s as the body of a JSON string: `"`, `\` and control characters escaped, nothing else.
std::string JsonEscape(std::string_view s);

// s padded with spaces to `width` visible characters (UTF-8 code points).
std::string PadRight(std::string_view s, std::size_t width);

// An RFC 3339 time as local "YYYY-MM-DD hh:mm:ss"; empty when it does not parse.
std::string LocalTime(std::string_view rfc3339);

// s quoted for /bin/sh when it holds anything but plain path characters.
std::string ShellQuote(std::string_view s);

}  // namespace orvel::cli
