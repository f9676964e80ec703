// What makes a published build trustworthy: an Ed25519 signature, made with the release key,
// over a short statement naming the version, the asset and the SHA-256 of its bytes. Binding
// the version and the asset name means a genuine build cannot be passed off as another version
// or as the build for another system; the digest covers the bytes.
//
// The statement is (each line ended by "\n"):
//   orvel-update-v1
//   <version>
//   <asset name>
//   <sha-256 of the asset, 64 lower-case hex digits>
// and the signature file "<asset>.sig" holds the 64 raw signature bytes. scripts/
// publish-update.sh writes both with openssl.
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel::update {

std::string Sha256Hex(std::string_view data);

std::string SignedStatement(std::string_view version, std::string_view asset,
                            std::string_view sha256_hex);

// Checks `signature` over the statement for `data` against the Ed25519 public key in PEM form.
// Errors: "invalid update key: ..." (a build whose key does not parse), "signature does not
// match", "malformed signature (N bytes)".
Status VerifyAsset(std::string_view data, std::string_view signature, std::string_view version,
                   std::string_view asset, std::string_view public_key_pem);

}  // namespace orvel::update
