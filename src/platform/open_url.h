// Opening a web address in the user's browser (xdg-open on POSIX).
// Thread safety: free function; call from any thread.
#pragma once

#include <string_view>

#include "core/result.h"

namespace orvel::platform {

// Whether OpenUrl would pass url on: an http, https or orvel URL (scheme case-insensitive),
// with no control characters. Anything else could make the opener run a program or read a
// local file, and a leading "-" would be taken for an option.
bool IsOpenableUrl(std::string_view url);

// Whether a desktop session is there to show a browser in (on POSIX: DISPLAY or WAYLAND_DISPLAY
// is set and non-empty). Without one, an opener may start a text browser in the terminal.
bool HasDesktopSession();

// Hands url to the desktop's opener and returns without waiting for it: the opener runs
// detached (own session, standard streams on /dev/null) and is reaped when it ends. Fails
// with "refusing to open url ..." for a URL IsOpenableUrl rejects, and when the opener is not
// installed or cannot be started.
Status OpenUrl(std::string_view url);

}  // namespace orvel::platform
