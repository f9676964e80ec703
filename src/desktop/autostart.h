// Start at login for the desktop program (an XDG autostart entry that passes "--minimized"),
// and the traces of the daemon's own start at login that the desktop replaces.
//
// The entry is named orvel-desktop.desktop: orvel.desktop belongs to the daemon's autostart
// backend, and `orvel service uninstall` deletes that one.
// Thread safety: free functions; they touch files only.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel::desktop {

inline constexpr std::string_view kAutostartFileName = "orvel-desktop.desktop";

// $XDG_CONFIG_HOME/autostart/orvel-desktop.desktop (default ~/.config).
Result<std::string> AutostartPath();
// The entry's text for the program at exe.
std::string AutostartEntry(const std::string& exe);

Result<bool> AutostartEnabled();
// Writes the entry (0644, atomically) or removes it; removing a missing entry succeeds.
Status SetAutostart(bool enabled, const std::string& exe);

// Whether the daemon starts at login by itself: service.backend in the state directory, the
// `orvel.service` user unit, or the daemon's autostart entry orvel.desktop.
bool DaemonAutostartPresent();

}  // namespace orvel::desktop
