// Text helpers shared by the tools that hand file or process contents to the relay.
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvel {

// How many leading bytes LooksBinary examines.
inline constexpr std::size_t kBinarySniffLen = 8192;

// True when the data is taken to be binary: its first 8192 bytes hold a zero byte or are not
// valid UTF-8. A multi-byte character cut by the 8192-byte limit does not count as invalid.
// Empty data is text.
bool LooksBinary(std::string_view data);

// The text in double quotes with backslash escapes, as the "%q" of error messages shows it:
// "a\tb", "\x00", "\u00ad"; invalid UTF-8 bytes as \xNN.
std::string Quote(std::string_view text);

}  // namespace orvel
