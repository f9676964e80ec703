#include "relayserver/update_site.h"

#include <algorithm>
#include <cctype>

#include "platform/files.h"

namespace orvel::relayserver {
namespace {

// The release files that exist: one build per system and processor.
constexpr std::string_view kAssets[] = {"orvel-linux-amd64", "orvel-linux-arm64",
                                        "orvel-windows-amd64.exe"};

bool versionText(std::string_view v) {
  if (v.empty() || v.size() > 64 || v.front() == '.') return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' ||
           c == '_';
  });
}

bool assetName(std::string_view name) {
  if (name.ends_with(".sig")) name.remove_suffix(4);
  return std::find(std::begin(kAssets), std::end(kAssets), name) != std::end(kAssets);
}

// "/latest/version.txt" and "/v<version>/<asset>[.sig]".
bool allowedShape(std::string_view path) {
  if (path == "/latest/version.txt") return true;
  if (!path.starts_with("/v")) return false;
  path.remove_prefix(2);
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return false;
  return versionText(path.substr(0, slash)) && assetName(path.substr(slash + 1));
}

}  // namespace

UpdateSite::UpdateSite(std::string dir) : dir_(std::move(dir)) {}

std::optional<std::string> UpdateSite::FileFor(std::string_view path) const {
  if (!allowedShape(path)) return std::nullopt;
  // Resolved for each request: publishing may swap a link to the directory.
  auto root = platform::RealPath(dir_);
  auto file = platform::RealPath(dir_ + std::string(path));
  if (!root || !file || !file->starts_with(*root + "/")) return std::nullopt;
  auto info = platform::Stat(*file);
  if (!info || info->type != platform::FileType::kRegular) return std::nullopt;
  return *file;
}

}  // namespace orvel::relayserver
