// The `update` command: replaces the program file with the newest build from the update site
// and restarts the background daemon so the new build takes effect.
//
// The site (base URL, a setting) serves "/latest/version.txt" and "/v<version>/<asset>" with
// "<asset>.sig" beside it (signature.h). A build is accepted only with a good signature from
// the key built into this program; it is put in place as install.h describes. When the daemon
// was running, it is restarted; if the new build does not stay up, the previous one is put back.
// Thread safety: runs once, on the main thread.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "core/result.h"

namespace orvel::update {

struct UpdateOptions {
  std::string base_url;         // the update site, without a trailing "/"
  std::string current_version;  // of this build
  std::string program;          // the program file to replace (links resolved)
  std::string public_key_pem;   // the release key; empty: this build cannot update itself
  bool terminal = false;        // progress redrawn in place rather than plain lines
  std::string ca_file;          // certificate authorities for the site (tests); empty: the system's
  // Whether the background daemon runs, and how to restart it with the program at a path.
  std::function<bool()> daemon_running;
  std::function<Status(std::ostream& out, const std::string& program)> restart;
};

// Everything but the daemon hooks, for this process: the site from ORVEL_UPDATE_URL (default:
// the build setting), this build's version and release key, the program from
// /proc/self/exe. Errors: "failed to find executable: ...".
Result<UpdateOptions> OptionsForThisProgram();

// "orvel-linux-amd64" ("orvel-windows-amd64.exe" on Windows): the asset this build downloads.
std::string AssetName();

// Programs the package manager installed live under this prefix and are updated through it.
bool InstalledByPackageManager(const std::string& program);

Status RunUpdate(std::ostream& out, const UpdateOptions& options);

}  // namespace orvel::update
