// Entry of the `orvel` program: hands the command tree the bodies this build has and runs it
// with the process arguments. The parser has already reported a failure with its usage; the
// error text is repeated on its own line.
#include <iostream>
#include <string>
#include <vector>

#include "browser/tools.h"
#include "cli/auth.h"
#include "cli/remote.h"
#include "cli/setup.h"
#include "cli/ssh_client.h"
#include "commands/bodies.h"
#include "commands/execute.h"
#include "commands/tree.h"
#include "daemon/connect_command.h"
#include "daemon/instance_name.h"
#include "localmcp/serve.h"
#include "platform/signals.h"
#include "platform/single_instance.h"
#include "service/service.h"
#include "state/state.h"
#include "update/update.h"

namespace {

// Whether a daemon holds the single-instance lock of this state directory (probing takes the
// lock for a moment when it is free).
bool daemonLockHeld() {
  const std::string dir = orvel::state::OrvelDir();
  auto lock = orvel::platform::AcquireInstanceLock(dir, orvel::daemon::InstanceLockName(dir));
  return !lock && lock.error().kind() == orvel::platform::kAlreadyRunning;
}

// setup and onboard install the service with the `service install` action itself.
orvel::cli::SetupOptions setupOptions() {
  return {.install_service = [](std::ostream& out) { return orvel::service::Install(out); }};
}

// update restarts the daemon through the `service restart` action, with the file it put in place.
orvel::Status runUpdate() {
  auto options = orvel::update::OptionsForThisProgram();
  if (!options) return orvel::Fail(options.error());
  options->daemon_running = [] { return orvel::service::RunningDaemon() != 0; };
  options->restart = [](std::ostream& out, const std::string& program) {
    return orvel::service::Restart(out, program);
  };
  return orvel::update::RunUpdate(std::cout, *options);
}

// Commands whose slot stays empty answer "not available in this build yet".
orvel::commands::Bodies builtBodies() {
  orvel::commands::Bodies bodies;
  bodies.connect = [](const orvel::commands::ConnectFlags& flags) {
    return orvel::daemon::RunConnectCommand({.detach = flags.daemon, .headless = flags.headless});
  };
  bodies.mcp_serve = [](const orvel::commands::McpServeFlags& flags) {
    return orvel::localmcp::Serve({.workspace = flags.workspace, .tools = flags.tools});
  };
  bodies.auth_login = [](const orvel::commands::LoginFlags& flags) {
    return orvel::cli::Login(flags.api_key, std::cout);
  };
  bodies.auth_logout = [] { return orvel::cli::Logout(std::cout); };
  bodies.auth_whoami = [] { return orvel::cli::Whoami(std::cout); };
  bodies.remote_init = [] { return orvel::cli::RemoteInit(std::cout); };
  bodies.remote_list = [] { return orvel::cli::RemoteList(std::cout); };
  bodies.remote_refresh = [] { return orvel::cli::RemoteRefresh(std::cout); };
  bodies.remote_unregister = [] { return orvel::cli::RemoteUnregister(std::cin, std::cout); };
  bodies.mcp_config = [] { return orvel::cli::McpConfig(std::cout); };
  bodies.status = [] {
    return orvel::cli::ShowStatus(std::cout, {.daemon_lock_held = daemonLockHeld});
  };
  bodies.ssh = [](const std::string& name) { return orvel::cli::SshCommand(name, std::cout); };
  bodies.proxy = [](const std::string& host, const std::string& port) {
    return orvel::cli::RunProxy(host, port);
  };
  bodies.setup = [](const orvel::commands::SetupFlags& flags) {
    return orvel::cli::Setup(flags.no_service, flags.workspace, std::cout, setupOptions());
  };
  bodies.onboard = [](const orvel::commands::OnboardFlags& flags) {
    return orvel::cli::Onboard(flags.pause, flags.no_browser, std::cin, std::cout, setupOptions());
  };
  bodies.service_install = [] { return orvel::service::Install(std::cout); };
  bodies.service_uninstall = [] { return orvel::service::Uninstall(std::cout); };
  bodies.service_start = [] { return orvel::service::Start(std::cout); };
  bodies.service_stop = [] { return orvel::service::Stop(std::cout); };
  bodies.service_restart = [] { return orvel::service::Restart(std::cout); };
  bodies.service_status = [] { return orvel::service::ShowStatus(std::cout); };
  bodies.service_logs = [] { return orvel::service::FollowLogs(std::cout); };
  bodies.browser = [] { return orvel::browser::RunBrowserStatus(std::cout); };
  bodies.browser_pair = [] { return orvel::browser::RunBrowserPair(std::cout); };
  bodies.update = runUpdate;
  return bodies;
}

}  // namespace

int main(int argc, char** argv) {
  orvel::platform::RestoreChildExitSignal();
  std::vector<std::string> args(argv + 1, argv + argc);
  orvel::Status status = orvel::commands::Execute(*orvel::commands::BuildTree(builtBodies()), args,
                                                  std::cout, std::cerr);
  if (!status) {
    std::cerr << status.error().message() << std::endl;
    return 1;
  }
  return 0;
}
