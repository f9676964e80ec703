#include "platform/open_url.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "platform/daemonize.h"

namespace orvel::platform {

bool IsOpenableUrl(std::string_view url) {
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return false;
  }
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme == "http" || scheme == "https" || scheme == "orvel";
}

bool HasDesktopSession() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return true;
  }
  return false;
}

Status OpenUrl(std::string_view url) {
  // The scheme check also rules out a leading "-": no scheme starts with one.
  if (!IsOpenableUrl(url)) return Failf("refusing to open url {:?}", std::string(url));
  auto pid = SpawnDetached({.argv = {"xdg-open", std::string(url)}});
  if (!pid) return Fail(Wrap("open url", pid.error()));
  return Ok();
}

}  // namespace orvel::platform
