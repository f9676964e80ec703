// The public half of the key that signs releases, fixed at build time (CMake setting
// ORVEL_UPDATE_PUBLIC_KEY, a PEM file). Empty when the build was given none.
// Thread safety: a constant.
#pragma once

#include <string_view>

namespace orvel::update {

std::string_view ReleaseKeyPem();

}  // namespace orvel::update
