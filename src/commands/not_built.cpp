// Command bodies that this build does not have yet. Each fails honestly; a component that
// implements one deletes it here and defines it in its own source file (README.md).
#include "commands/actions.h"

namespace orvel::commands {
namespace {

Status notBuilt() { return Failf("not available in this build yet"); }

}  // namespace

Status RunSetup(const SetupFlags&) { return notBuilt(); }
Status RunOnboard(const OnboardFlags&) { return notBuilt(); }

Status RunAuthLogin(const LoginFlags&) { return notBuilt(); }
Status RunAuthLogout() { return notBuilt(); }
Status RunAuthWhoami() { return notBuilt(); }

Status RunRemoteInit() { return notBuilt(); }
Status RunRemoteList() { return notBuilt(); }
Status RunRemoteRefresh() { return notBuilt(); }
Status RunRemoteUnregister() { return notBuilt(); }

Status RunBrowser() { return notBuilt(); }
Status RunBrowserPair() { return notBuilt(); }

Status RunServiceInstall() { return notBuilt(); }
Status RunServiceUninstall() { return notBuilt(); }
Status RunServiceStart() { return notBuilt(); }
Status RunServiceStop() { return notBuilt(); }
Status RunServiceRestart() { return notBuilt(); }
Status RunServiceStatus() { return notBuilt(); }
Status RunServiceLogs() { return notBuilt(); }

Status RunSSH(const std::string&) { return notBuilt(); }
Status RunProxy(const std::string&, const std::string&) { return notBuilt(); }

Status RunMcpConfig() { return notBuilt(); }
Status RunStatus() { return notBuilt(); }
Status RunUpdate() { return notBuilt(); }

}  // namespace orvel::commands
