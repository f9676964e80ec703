// Standard base64 (RFC 4648 alphabet, with padding).
// Thread safety: free functions without shared state.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel {

std::string Base64Encode(std::string_view data);
// Appends the encoding of data to out (no copy through a buffer of its own).
void Base64EncodeTo(std::string& out, std::string_view data);
// Fails with "illegal base64 data at input byte %d" on bad characters or padding.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace orvel
