// Turning raw process or network output into valid text.
// Thread safety: pure function.
#pragma once

#include <string>
#include <string_view>

namespace orvel {

// Valid UTF-8 without zero bytes comes back unchanged. Otherwise every zero byte becomes
// U+FFFD and each maximal run of bytes that are not valid UTF-8 becomes one U+FFFD.
std::string StripBinaryBytes(std::string_view data);

}  // namespace orvel
