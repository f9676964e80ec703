// The update site that `orvel update` reads, served from a directory the operator fills with
// scripts/publish-update.sh:
//   DIR/latest/version.txt            the latest version text
//   DIR/v<version>/<asset>            a build, e.g. v0.19.0/orvel-linux-amd64
//   DIR/v<version>/<asset>.sig        its signature
// Only these shapes are answered, for GET; no listing, and no file that resolves (through
// links) outside DIR. Mounted at "/releases" below the relay's public path, which is the
// default update URL of the programs built beside it.
// Thread safety: immutable after construction; FileFor may run on many threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvel::relayserver {

inline constexpr std::string_view kUpdateSitePrefix = "/releases";

class UpdateSite {
 public:
  explicit UpdateSite(std::string dir);

  // The file to send for a path below the prefix ("/latest/version.txt"); nothing when the
  // path has none of the shapes or names no regular file inside the directory.
  std::optional<std::string> FileFor(std::string_view path) const;

 private:
  std::string dir_;
};

}  // namespace orvel::relayserver
