#include "platform/open_url.h"

#include <windows.h>

#include <string>

#include "platform/daemonize.h"

namespace orvel::platform {

// A desktop is there when this process runs on a visible window station (not a service's).
bool HasDesktopSession() {
  HWINSTA station = GetProcessWindowStation();
  USEROBJECTFLAGS flags{};
  if (station == nullptr ||
      !GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr)) {
    return false;
  }
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

Status OpenUrl(std::string_view url) {
  // The scheme check also rules out a leading "-" or "/": no scheme starts with one.
  if (!IsOpenableUrl(url)) return Failf("refusing to open url {:?}", std::string(url));
  auto pid = SpawnDetached({.argv = {"rundll32", "url.dll,FileProtocolHandler", std::string(url)}});
  if (!pid) return Fail(Wrap("open url", pid.error()));
  return Ok();
}

}  // namespace orvel::platform
