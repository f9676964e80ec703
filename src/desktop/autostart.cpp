#include "desktop/autostart.h"

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/paths.h"
#include "service/service.h"
#include "state/state.h"

namespace orvel::desktop {

Result<std::string> AutostartPath() {
  auto dir = platform::UserConfigDir();
  if (!dir) return Fail(Wrap("find autostart folder", dir.error()));
  return *dir + "/autostart/" + std::string(kAutostartFileName);
}

std::string AutostartEntry(const std::string& exe) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Orvel\n"
      "Comment=Orvel desktop, in the tray\n"
      "Exec={}\n"
      "Icon=orvel-desktop\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      service::DesktopCommandLine({exe, "--minimized"}));
}

Result<bool> AutostartEnabled() {
  auto path = AutostartPath();
  if (!path) return Fail(path.error());
  auto info = platform::Stat(*path);
  if (info) return true;
  if (info.error().IsNotFound()) return false;
  return Fail(info.error());
}

Status SetAutostart(bool enabled, const std::string& exe) {
  auto path = AutostartPath();
  if (!path) return Fail(path.error());
  if (!enabled) {
    auto st = platform::RemoveFile(*path);
    if (!st && !st.error().IsNotFound()) return st;
    return Ok();
  }
  const std::string dir = path->substr(0, path->rfind('/'));
  if (auto st = platform::MakeDirs(dir, 0755); !st) return st;
  return platform::ReplaceFile(*path, AutostartEntry(exe), 0644);
}

bool DaemonAutostartPresent() {
  if (platform::Stat(state::ServiceBackendPath())) return true;
  auto dir = platform::UserConfigDir();
  if (!dir) return false;
  return platform::Stat(*dir + "/systemd/user/" + std::string(service::kUnitName)) ||
         platform::Stat(*dir + "/autostart/" + std::string(service::kDesktopName));
}

}  // namespace orvel::desktop
