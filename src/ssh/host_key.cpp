#include "ssh/host_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

namespace orvel::ssh {

namespace {

Result<std::string> readFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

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

Status makeDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return Ok();
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", dir.string(), ENOTDIR));
  }
  if (auto parent = dir.parent_path(); parent != dir) {
    if (auto s = makeDirs(parent); !s) return s;
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(PathError("mkdir", dir.string(), errno));
  }
  return Ok();
}

// Writes through a temporary file in the same directory so a crash never leaves half a key.
Status writeKeyFile(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp" + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(PathError("open", tmp, errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      unlink(tmp.c_str());
      return Fail(PathError("write", tmp, err));
    }
    off += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return Fail(PathError("sync", tmp, err));
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return Fail(PathError("rename", path, err));
  }
  return Ok();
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
  if (auto text = readFile(path)) {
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
  if (auto st = makeDirs(std::filesystem::path(path).parent_path()); !st) {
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
