#include "commands/tree.h"

#include "commands/actions.h"
#include "commands/version.h"

namespace orvel::commands {
namespace {

// Adapts a body without flags or arguments.
RunFunc plain(Status (*body)()) {
  return [body](const Invocation&) { return body(); };
}

}  // namespace

std::unique_ptr<Command> BuildTree() {
  auto root = std::make_unique<Command>(CommandDef{
      .use = "orvel",
      .short_desc = "orvel — Connect your machine to AI agents",
      .long_desc = "orvel connects your dev machine to AI agents via MCP.\n"
                   "SSH, tunneling, and remote tool execution. Self-hosted, zero inbound ports.",
  });

  root->Add({
      .use = "connect",
      .short_desc = "Start the orvel daemon and connect to relay",
      .long_desc = "Starts the daemon process that connects to the relay server via WebSocket.\n"
                   "Use --daemon to run in the background.\n"
                   "Use --headless when launched by the OS service (no console window).",
      .flags = {{.name = "daemon", .help = "Run in background (detach)"},
                {.name = "headless", .help = "Detach from console (used by orvel service)"}},
      .run =
          [](const Invocation& in) {
            return RunConnect({.daemon = in.Bool("daemon"), .headless = in.Bool("headless")});
          },
  });

  root->Add({
      .use = "setup",
      .short_desc = "Authenticate, register this machine, and start the background service",
      .long_desc = "Authenticate with orvel, register this machine as a remote, and install\n"
                   "the background service so your machine stays online automatically.\n"
                   "\n"
                   "Pass --no-service to skip installing the background service (e.g. containers).",
      .flags = {{.name = "no-service",
                 .help = "Skip installing and starting the background service"},
                {.name = "workspace",
                 .type = FlagType::kString,
                 .help = "Workspace directory to expose (defaults to current directory or home)",
                 .hint = ValueHint::kDirectory}},
      .run =
          [](const Invocation& in) {
            return RunSetup(
                {.no_service = in.Bool("no-service"), .workspace = in.String("workspace")});
          },
  });

  root->Add({
      .use = "onboard",
      .short_desc = "Guided setup for desktop installers and shortcuts",
      .long_desc = "Sign in via your browser, register this computer, start the background "
                   "service,\nand open your Orvel dashboard. Designed for one-click installers "
                   "and app shortcuts.",
      .flags = {{.name = "pause", .help = "Wait for Enter before exiting (for GUI shortcuts)"},
                {.name = "no-browser", .help = "Do not open the dashboard after setup"}},
      .run =
          [](const Invocation& in) {
            return RunOnboard({.pause = in.Bool("pause"), .no_browser = in.Bool("no-browser")});
          },
  });

  Command& auth = root->Add({.use = "auth", .short_desc = "Manage authentication"});
  auth.Add({
      .use = "login",
      .short_desc = "Authenticate with orvel",
      .flags = {{.name = "api-key",
                 .type = FlagType::kString,
                 .help = "API key (skip browser login)"}},
      .run = [](const Invocation& in) { return RunAuthLogin({.api_key = in.String("api-key")}); },
  });
  auth.Add(
      {.use = "logout", .short_desc = "Remove stored credentials", .run = plain(RunAuthLogout)});
  auth.Add({.use = "whoami",
            .short_desc = "Show current authentication status",
            .run = plain(RunAuthWhoami)});

  Command& remote = root->Add({.use = "remote", .short_desc = "Manage remote machines"});
  remote.Add({.use = "init",
              .short_desc = "Register this machine as a orvel remote",
              .run = plain(RunRemoteInit)});
  remote.Add({.use = "list",
              .aliases = {"ls"},
              .short_desc = "List all registered remotes",
              .run = plain(RunRemoteList)});
  remote.Add({.use = "refresh",
              .short_desc = "Refresh local remote config and SSH config without re-registering",
              .run = plain(RunRemoteRefresh)});
  remote.Add({.use = "unregister",
              .short_desc = "Delete this remote from the API",
              .run = plain(RunRemoteUnregister)});

  Command& browser = root->Add({
      .use = "browser",
      .short_desc = "Orvel Browse: manage the browser extension pairing",
      .long_desc = "Shows the local browser-extension server status (port, pairing token, "
                   "connected extension).\nRun 'orvel browser pair' to rotate the pairing token "
                   "when adding the extension on a new profile.",
      .run = plain(RunBrowser),
  });
  browser.Add({.use = "pair",
               .short_desc = "Rotate the browser extension pairing token",
               .run = plain(RunBrowserPair)});

  Command& service = root->Add({
      .use = "service",
      .short_desc = "Manage orvel as a system service",
      .long_desc = "Install, start, stop, and inspect the orvel daemon as a user-level system "
                   "service.\nWorks the same on Linux (systemd --user), macOS (LaunchAgent), and "
                   "Windows (Task Scheduler).",
  });
  service.Add({.use = "install",
               .short_desc = "Install and start the orvel service (auto-start on login)",
               .run = plain(RunServiceInstall)});
  service.Add({.use = "uninstall",
               .short_desc = "Stop and remove the orvel service",
               .run = plain(RunServiceUninstall)});
  service.Add(
      {.use = "start", .short_desc = "Start the orvel service", .run = plain(RunServiceStart)});
  service.Add(
      {.use = "stop", .short_desc = "Stop the orvel service", .run = plain(RunServiceStop)});
  service.Add({.use = "restart",
               .short_desc = "Restart the orvel service",
               .run = plain(RunServiceRestart)});
  service.Add(
      {.use = "status", .short_desc = "Show orvel service status", .run = plain(RunServiceStatus)});
  service.Add({.use = "logs",
               .short_desc = "View daemon logs (follow)",
               .long_desc = "Tails ~/.orvel/daemon.log. The daemon writes the same JSON log "
                            "stream on every OS.",
               .run = plain(RunServiceLogs)});

  root->Add({
      .use = "ssh <remote-name>",
      .short_desc = "SSH into a remote via relay",
      .exact_args = 1,
      .run = [](const Invocation& in) { return RunSSH(in.args[0]); },
  });

  root->Add({
      .use = "proxy <host> <port>",
      .short_desc = "SSH ProxyCommand helper",
      .exact_args = 2,
      .hidden = true,
      .run = [](const Invocation& in) { return RunProxy(in.args[0], in.args[1]); },
  });

  Command& mcp = root->Add({.use = "mcp", .short_desc = "MCP configuration helpers"});
  mcp.Add({.use = "config",
           .short_desc = "Print MCP JSON configuration for AI agents",
           .run = plain(RunMcpConfig)});

  root->Add({.use = "status",
             .short_desc = "Show daemon and remote connection status",
             .run = plain(RunStatus)});
  root->Add({.use = "update",
             .short_desc = "Update orvel to the latest version",
             .run = plain(RunUpdate)});
  root->Add({
      .use = "version",
      .short_desc = "Show orvel version",
      .run =
          [](const Invocation& in) {
            *in.out << VersionLine();
            return Ok();
          },
  });

  AddParserCommands(*root);
  return root;
}

}  // namespace orvel::commands
