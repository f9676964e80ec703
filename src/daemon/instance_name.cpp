#include "daemon/instance_name.h"

#include <openssl/sha.h>

#include "workspace/path.h"

namespace orvel::daemon {

std::string InstanceLockName(std::string_view state_dir) {
  std::string key = workspace::CleanPath(state_dir);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "orvel-daemon-";
  for (int i = 0; i < 8; ++i) {
    name += kHex[digest[i] >> 4];
    name += kHex[digest[i] & 0xf];
  }
  return name;
}

}  // namespace orvel::daemon
