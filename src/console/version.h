// The version text and the commit of the source tree, both fixed when the program is built.
// The commit is taken at build time (cmake/BuildInfo.cmake), "00000000" outside a git checkout.
//
// Thread safety: constants.
#pragma once

#include <string>
#include <string_view>

namespace orvel::console {

// "0.18.1"
std::string_view Version();
// Eight lower-case hexadecimal digits.
std::string_view Commit();
// "orvel 0.18.1 (abcdef12)" and a line break: what `orvel version` prints.
std::string VersionLine();

}  // namespace orvel::console
