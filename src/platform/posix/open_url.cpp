#include "platform/open_url.h"

#include <cstdlib>
#include <string>

#include "platform/daemonize.h"

namespace orvel::platform {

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
