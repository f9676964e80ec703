// The server's host key file: loaded when present, created once from the system's random
// source when it cannot be read.
// Thread safety: free functions; callers must not run two of them on one path at once.
#pragma once

#include <libssh/libssh.h>

#include <string>

#include "core/result.h"

namespace orvel::ssh {

// An owned libssh key; frees it on destruction.
class HostKey {
 public:
  HostKey() = default;
  explicit HostKey(ssh_key key) : key_(key) {}
  HostKey(HostKey&& o) noexcept : key_(o.key_) { o.key_ = nullptr; }
  HostKey& operator=(HostKey&& o) noexcept;
  ~HostKey();

  ssh_key get() const { return key_; }
  ssh_key release() {
    ssh_key k = key_;
    key_ = nullptr;
    return k;
  }

 private:
  ssh_key key_ = nullptr;
};

// Reads the private key at path (any unencrypted PEM or OpenSSH key libssh can use) or, when
// the file cannot be read, generates an Ed25519 key and writes it there in the OpenSSH format
// (file 0600; missing directories created 0700). A file that is read but does not hold a
// usable key fails with "parse host key: ..." and is left as it is.
Result<HostKey> LoadOrGenerateHostKey(const std::string& path);

// The SHA-256 fingerprint of the key's public half, "SHA256:<base64 without padding>".
Result<std::string> Fingerprint(ssh_key key);

}  // namespace orvel::ssh
