// The `service` commands: the daemon (`connect --headless`) as a per-user background service
// that starts at login. Two backends: a systemd user unit (backend word "systemd"), and, where
// there is no user service manager, an XDG autostart entry plus a direct detached start
// ("autostart"). The word in use is kept in service.backend; a missing file reads "systemd".
//
// The running daemon is the holder of the single-instance lock, never "a process running our
// executable": an update renames the executable under a running daemon.
// Thread safety: the commands run on the main thread, once per process.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace orvel::service {

inline constexpr std::string_view kUnitName = "orvel.service";
inline constexpr std::string_view kDesktopName = "orvel.desktop";
inline constexpr std::string_view kBackendSystemd = "systemd";
inline constexpr std::string_view kBackendAutostart = "autostart";

// One command line as ExecStart takes it: `%` doubled everywhere, `$` doubled in arguments only
// (systemd takes the program path's `$` literally), double quotes around a word with blanks,
// quotes or backslashes (which are escaped inside).
std::string SystemdCommandLine(const std::vector<std::string>& argv);
// One command line as a desktop entry's Exec takes it: reserved characters put the word in
// double quotes, with `"`, `` ` ``, `$` and `\` escaped inside, then the string escape of
// the key file (`\` doubled) and `%` doubled for the field codes.
std::string DesktopCommandLine(const std::vector<std::string>& argv);

// The file contents for the program at `exe`.
std::string UnitFile(const std::string& exe);
std::string DesktopEntry(const std::string& exe);

// The backend word in service.backend, trimmed; "systemd" when the file is missing or empty.
std::string CurrentBackend();

// The id of the running daemon (the lock holder), 0 when none runs.
int RunningDaemon();

Status Install(std::ostream& out);
Status Uninstall(std::ostream& out);  // always succeeds
Status Start(std::ostream& out);
Status Stop(std::ostream& out);  // always succeeds
// program: what a direct start runs; empty for this process's own executable. An update names
// the file it has just put in place, since its own executable is then the replaced one.
Status Restart(std::ostream& out, const std::string& program = {});
Status ShowStatus(std::ostream& out);  // always succeeds
Status FollowLogs(std::ostream& out);

}  // namespace orvel::service
