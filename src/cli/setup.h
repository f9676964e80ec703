// `orvel setup` and `orvel onboard`: from nothing to a signed-in, registered machine whose
// daemon runs as a background service. They sign in through the browser when no key is stored,
// register with the backend, choose a workspace that is not a system directory, write
// remote.json and install the service through the action they are given.
// Thread safety: each function runs on the calling thread.
#pragma once

#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>

#include "cli/auth.h"
#include "core/result.h"

namespace orvel::cli {

struct SetupOptions {
  // The `service install` action: installs and starts the service, printing as it goes.
  std::function<Status(std::ostream&)> install_service;
  // Opens the dashboard (onboard); empty: OpenInBrowser.
  std::function<Status(const std::string& url)> open_url;
  BrowserLoginOptions login;
};

// The current directory unless it is empty, "/" or a system directory (/bin, /boot, /dev,
// /etc, /lib*, /proc, /sbin, /sys, /usr, /var and below them), else the home directory, else
// the current directory whatever it is.
std::string SafeWorkspace(const std::optional<std::string>& cwd,
                          const std::optional<std::string>& home);
// SafeWorkspace of this process's directories.
std::string SafeDefaultWorkspace();

// `orvel setup [--no-service] [--workspace DIR]`: registers anew on every run. A remote.json
// that cannot be written fails the command ("failed to save remote config: ...").
Status Setup(bool no_service, const std::string& workspace, std::ostream& out,
             const SetupOptions& options);

// `orvel onboard [--pause] [--no-browser]`: keeps an existing registration. The closing
// "running in the background" line appears only when the service was installed.
Status Onboard(bool pause, bool no_browser, std::istream& in, std::ostream& out,
               const SetupOptions& options);

}  // namespace orvel::cli
