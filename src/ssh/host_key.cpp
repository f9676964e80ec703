#include "ssh/host_key.h"

#include <filesystem>
#include <string_view>

#include "platform/files.h"

namespace orvel::ssh {

namespace {

// Some keys import without error and still cannot sign (an Ed25519 key in PKCS #8, for one):
// asking for the public half's hash finds them before a client does.
Status checkUsable(ssh_key key) {
  if (ssh_key_is_private(key) != 1) return Failf("ssh: not a private key");
  auto fp = Fingerprint(key);
  if (!fp) return Failf("ssh: unusable private key");
  return Ok();
}

Result<HostKey> parseKey(const std::string& text) {
  if (text.find("-----BEGIN ") == std::string::npos) return Failf("ssh: no key found");
  ssh_key key = nullptr;
  // No passphrase and no prompt: an encrypted key fails here.
  if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) {
    return Failf("ssh: cannot decode private key (encrypted or of an unknown format)");
  }
  HostKey owned(key);
  if (auto st = checkUsable(owned.get()); !st) return Fail(st.error());
  return owned;
}

// A crash never leaves half a key (see platform::ReplaceFile). A failed rename names the key
// file, the one an administrator knows; the other steps name the temporary file beside it.
Status writeKeyFile(const std::string& path, std::string_view data) {
  auto replaced = platform::ReplaceFile(path, data, 0600);
  if (replaced || replaced.error().kind() != platform::kReplaceRename) return replaced;
  return Fail(PathError("rename", path, replaced.error().sys_errno()));
}

}  // namespace

HostKey& HostKey::operator=(HostKey&& o) noexcept {
  if (this != &o) {
    if (key_) ssh_key_free(key_);
    key_ = o.key_;
    o.key_ = nullptr;
  }
  return *this;
}

HostKey::~HostKey() {
  if (key_) ssh_key_free(key_);
}

Result<std::string> Fingerprint(ssh_key key) {
  ssh_key pub = nullptr;
  if (ssh_pki_export_privkey_to_pubkey(key, &pub) != SSH_OK) return Failf("export public key");
  unsigned char* hash = nullptr;
  size_t len = 0;
  int rc = ssh_get_publickey_hash(pub, SSH_PUBLICKEY_HASH_SHA256, &hash, &len);
  ssh_key_free(pub);
  if (rc != SSH_OK) return Failf("hash public key");
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
  ssh_clean_pubkey_hash(&hash);
  if (text == nullptr) return Failf("format fingerprint");
  std::string out(text);
  ssh_string_free_char(text);
  return out;
}

Result<HostKey> LoadOrGenerateHostKey(const std::string& path) {
  if (auto text = platform::ReadFile(path)) {
    auto key = parseKey(*text);
    if (!key) return Fail(Wrap("parse host key", key.error()));
    return key;
  }

  ssh_key raw = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &raw) != SSH_OK) {
    return Fail(Wrap("generate host key", Errorf("ed25519 key generation failed")));
  }
  HostKey key(raw);
  if (auto st = checkUsable(key.get()); !st) return Fail(Wrap("create signer", st.error()));
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (auto st = dir.empty() ? Ok() : platform::MakeDirs(dir, 0700); !st) {
    return Fail(Wrap("create key directory", st.error()));
  }
  char* b64 = nullptr;
  if (ssh_pki_export_privkey_base64(key.get(), nullptr, nullptr, nullptr, &b64) != SSH_OK ||
      b64 == nullptr) {
    return Fail(Wrap("marshal host key", Errorf("openssh private key export failed")));
  }
  std::string text(b64);
  ssh_string_free_char(b64);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  if (auto st = writeKeyFile(path, text); !st) return Fail(Wrap("write host key", st.error()));
  return key;
}

}  // namespace orvel::ssh
