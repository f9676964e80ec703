// Credentials of the relay: random tokens from the OpenSSL CSPRNG, SHA-256 digests (the only
// form in which keys and secrets are stored) and constant-time comparison.
// Thread safety: free functions without shared state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel::relayserver {

// The prefix every API key carries; the CLI refuses keys without it.
inline constexpr std::string_view kApiKeyPrefix = "orvel_";

Result<std::string> RandomBytes(std::size_t n);
// n random bytes as unpadded base64url text.
Result<std::string> RandomToken(std::size_t n);
// n random bytes as lower-case hex.
Result<std::string> RandomHex(std::size_t n);
// A random version-4 UUID in its usual text form.
Result<std::string> RandomUuid();
// "orvel_" followed by 32 random bytes as base64url.
Result<std::string> NewApiKey();

// The raw 32-byte SHA-256 digest.
std::string Sha256(std::string_view data);
std::string Base64Url(std::string_view bytes);
std::string Hex(std::string_view bytes);

// True when a and b are equal; for equal lengths the time does not depend on the contents.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The token of an "Authorization: Bearer <token>" value; empty when the value has another form.
std::string_view BearerToken(std::string_view authorization);

}  // namespace orvel::relayserver
