#include "update/signature.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace orvel::update {
namespace {

constexpr std::size_t kSignatureSize = 64;

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

Result<std::unique_ptr<EVP_PKEY, KeyDeleter>> parseKey(std::string_view pem) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Fail(Error("invalid update key: out of memory"));
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    ERR_clear_error();  // a failed parse leaves entries another OpenSSL user would misread
    return Fail(Error("invalid update key: not a PEM public key"));
  }
  if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
    return Fail(Error("invalid update key: not an Ed25519 key"));
  }
  return key;
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

std::string SignedStatement(std::string_view version, std::string_view asset,
                            std::string_view sha256_hex) {
  std::string s = "orvel-update-v1\n";
  s.append(version).append("\n").append(asset).append("\n").append(sha256_hex).append("\n");
  return s;
}

Status VerifyAsset(std::string_view data, std::string_view signature, std::string_view version,
                   std::string_view asset, std::string_view public_key_pem) {
  auto key = parseKey(public_key_pem);
  if (!key) return Fail(key.error());
  if (signature.size() != kSignatureSize) {
    return Failf("malformed signature ({} bytes)", signature.size());
  }
  const std::string statement = SignedStatement(version, asset, Sha256Hex(data));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  // Ed25519 hashes internally: no digest is named, and the message goes in one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1) {
    return Fail(Error("verify signature: cannot set up the check"));
  }
  const int rc = EVP_DigestVerify(
      ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
      reinterpret_cast<const unsigned char*>(statement.data()), statement.size());
  if (rc != 1) {
    ERR_clear_error();
    return Fail(Error("signature does not match"));
  }
  return Ok();
}

}  // namespace orvel::update
