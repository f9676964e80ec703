// The bodies of the `orvel` commands, one function per command. tree.cpp calls them; each one
// is defined once, either in not_built.cpp (not available yet) or by the component that
// implements the command (see README.md). Bodies write to standard output themselves and
// return their failure, which the entry prints.
//
// Thread safety: called once, on the main thread.
#pragma once

#include <string>

#include "core/result.h"

namespace orvel::commands {

struct ConnectFlags {
  bool daemon = false;    // --daemon: start a detached copy; wins over --headless
  bool headless = false;  // --headless: no console, no log on standard output
};

struct SetupFlags {
  bool no_service = false;  // --no-service
  std::string workspace;    // --workspace, empty when not given
};

struct OnboardFlags {
  bool pause = false;       // --pause
  bool no_browser = false;  // --no-browser
};

struct LoginFlags {
  std::string api_key;  // --api-key, empty when not given
};

Status RunConnect(const ConnectFlags& flags);
Status RunSetup(const SetupFlags& flags);
Status RunOnboard(const OnboardFlags& flags);

Status RunAuthLogin(const LoginFlags& flags);
Status RunAuthLogout();
Status RunAuthWhoami();

Status RunRemoteInit();
Status RunRemoteList();
Status RunRemoteRefresh();
Status RunRemoteUnregister();

Status RunBrowser();
Status RunBrowserPair();

Status RunServiceInstall();
Status RunServiceUninstall();
Status RunServiceStart();
Status RunServiceStop();
Status RunServiceRestart();
Status RunServiceStatus();
Status RunServiceLogs();

Status RunSSH(const std::string& remote_name);
Status RunProxy(const std::string& host, const std::string& port);

Status RunMcpConfig();
Status RunStatus();
Status RunUpdate();

}  // namespace orvel::commands
