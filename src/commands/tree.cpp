#include "commands/tree.h"

#include "console/version.h"

namespace orvel::commands {
namespace {

// The command with its body: `call` hands the body what it takes from the invocation. Without
// a body the command still runs, only to say that this build lacks it, and help lists mark it.
template <typename Body, typename Call>
CommandDef withBody(CommandDef def, const Body& body, Call call) {
  def.built = static_cast<bool>(body);
  if (body) {
    def.run = [body, call](const Invocation& in) { return call(body, in); };
  } else {
    def.run = [](const Invocation&) -> Status { return Failf("not available in this build yet"); };
  }
  return def;
}

// What both `orvel version` and `orvel --version` print.
Status printVersion(const Invocation& in) {
  *in.out << console::VersionLine();
  return Ok();
}

CommandDef withBody(CommandDef def, const PlainBody& body) {
  return withBody(std::move(def), body,
                  [](const PlainBody& run, const Invocation&) { return run(); });
}

}  // namespace

std::unique_ptr<Command> BuildTree(const Bodies& bodies) {
  auto root = std::make_unique<Command>(CommandDef{
      .use = "orvel",
      .short_desc = "orvel — Connect your machine to AI agents",
      .long_desc = "orvel connects your dev machine to AI agents via MCP.\n"
                   "SSH, tunneling, and remote tool execution. Self-hosted, zero inbound ports.",
      // Kept out of the help text, which lists the help flag alone.
      .flags =
          {{.name = "version", .help = "version for orvel", .hidden = true, .run = printVersion}},
  });

  root->Add(withBody(
      {
          .use = "connect",
          .short_desc = "Start the orvel daemon and connect to relay",
          .long_desc =
              "Starts the daemon process that connects to the relay server via WebSocket.\n"
              "Use --daemon to run in the background.\n"
              "Use --headless when launched by the OS service (no console window).",
          .flags = {{.name = "daemon", .help = "Run in background (detach)"},
                    {.name = "headless", .help = "Detach from console (used by orvel service)"}},
      },
      bodies.connect, [](const auto& body, const Invocation& in) {
        return body({.daemon = in.Bool("daemon"), .headless = in.Bool("headless")});
      }));

  root->Add(withBody(
      {
          .use = "setup",
          .short_desc = "Authenticate, register this machine, and start the background service",
          .long_desc =
              "Authenticate with orvel, register this machine as a remote, and install\n"
              "the background service so your machine stays online automatically.\n"
              "\n"
              "Pass --no-service to skip installing the background service (e.g. containers).",
          .flags = {{.name = "no-service",
                     .help = "Skip installing and starting the background service"},
                    {.name = "workspace",
                     .type = FlagType::kString,
                     .help =
                         "Workspace directory to expose (defaults to current directory or home)",
                     .hint = ValueHint::kDirectory}},
      },
      bodies.setup, [](const auto& body, const Invocation& in) {
        return body({.no_service = in.Bool("no-service"), .workspace = in.String("workspace")});
      }));

  root->Add(withBody(
      {
          .use = "onboard",
          .short_desc = "Guided setup for desktop installers and shortcuts",
          .long_desc = "Sign in via your browser, register this computer, start the background "
                       "service,\nand open your Orvel dashboard. Designed for one-click installers "
                       "and app shortcuts.",
          .flags = {{.name = "pause", .help = "Wait for Enter before exiting (for GUI shortcuts)"},
                    {.name = "no-browser", .help = "Do not open the dashboard after setup"}},
      },
      bodies.onboard, [](const auto& body, const Invocation& in) {
        return body({.pause = in.Bool("pause"), .no_browser = in.Bool("no-browser")});
      }));

  Command& auth = root->Add({.use = "auth", .short_desc = "Manage authentication"});
  auth.Add(withBody(
      {
          .use = "login",
          .short_desc = "Authenticate with orvel",
          .flags = {{.name = "api-key",
                     .type = FlagType::kString,
                     .help = "API key (skip browser login)"}},
      },
      bodies.auth_login, [](const auto& body, const Invocation& in) {
        return body({.api_key = in.String("api-key")});
      }));
  auth.Add(
      withBody({.use = "logout", .short_desc = "Remove stored credentials"}, bodies.auth_logout));
  auth.Add(withBody({.use = "whoami", .short_desc = "Show current authentication status"},
                    bodies.auth_whoami));

  Command& remote = root->Add({.use = "remote", .short_desc = "Manage remote machines"});
  remote.Add(withBody({.use = "init", .short_desc = "Register this machine as a orvel remote"},
                      bodies.remote_init));
  remote.Add(
      withBody({.use = "list", .aliases = {"ls"}, .short_desc = "List all registered remotes"},
               bodies.remote_list));
  remote.Add(
      withBody({.use = "refresh",
                .short_desc = "Refresh local remote config and SSH config without re-registering"},
               bodies.remote_refresh));
  remote.Add(withBody({.use = "unregister", .short_desc = "Delete this remote from the API"},
                      bodies.remote_unregister));

  Command& browser = root->Add(withBody(
      {
          .use = "browser",
          .short_desc = "Orvel Browse: manage the browser extension pairing",
          .long_desc =
              "Shows the local browser-extension server status (port, pairing token, "
              "connected extension).\nRun 'orvel browser pair' to rotate the pairing token "
              "when adding the extension on a new profile.",
      },
      bodies.browser));
  browser.Add(withBody({.use = "pair", .short_desc = "Rotate the browser extension pairing token"},
                       bodies.browser_pair));

  Command& service = root->Add({
      .use = "service",
      .short_desc = "Manage orvel as a system service",
      .long_desc = "Install, start, stop, and inspect the orvel daemon as a user-level system "
                   "service.\nWorks the same on Linux (systemd --user), macOS (LaunchAgent), and "
                   "Windows (Task Scheduler).",
  });
  service.Add(withBody(
      {.use = "install", .short_desc = "Install and start the orvel service (auto-start on login)"},
      bodies.service_install));
  service.Add(withBody({.use = "uninstall", .short_desc = "Stop and remove the orvel service"},
                       bodies.service_uninstall));
  service.Add(
      withBody({.use = "start", .short_desc = "Start the orvel service"}, bodies.service_start));
  service.Add(
      withBody({.use = "stop", .short_desc = "Stop the orvel service"}, bodies.service_stop));
  service.Add(withBody({.use = "restart", .short_desc = "Restart the orvel service"},
                       bodies.service_restart));
  service.Add(withBody({.use = "status", .short_desc = "Show orvel service status"},
                       bodies.service_status));
  service.Add(
      withBody({.use = "logs",
                .short_desc = "View daemon logs (follow)",
                .long_desc = "Tails ~/.orvel/daemon.log. The daemon writes the same JSON log "
                             "stream on every OS."},
               bodies.service_logs));

  root->Add(withBody(
      {
          .use = "ssh <remote-name>",
          .short_desc = "SSH into a remote via relay",
          .exact_args = 1,
      },
      bodies.ssh, [](const auto& body, const Invocation& in) { return body(in.args[0]); }));

  root->Add(withBody(
      {
          .use = "proxy <host> <port>",
          .short_desc = "SSH ProxyCommand helper",
          .exact_args = 2,
          .hidden = true,
      },
      bodies.proxy,
      [](const auto& body, const Invocation& in) { return body(in.args[0], in.args[1]); }));

  Command& mcp = root->Add({.use = "mcp", .short_desc = "MCP configuration helpers"});
  mcp.Add(withBody({.use = "config", .short_desc = "Print MCP JSON configuration for AI agents"},
                   bodies.mcp_config));
  mcp.Add(withBody(
      {
          .use = "serve",
          .short_desc = "Serve this machine's tools over MCP on stdin/stdout (no relay)",
          .long_desc =
              "Runs an MCP server on standard input and output with the tools of this machine,\n"
              "for AI clients on the same computer. Configure the client with\n"
              "  \"command\": \"orvel\", \"args\": [\"mcp\", \"serve\"]",
          .flags = {{.name = "workspace",
                     .type = FlagType::kString,
                     .help = "Workspace folder (default: the current directory)"},
                    {.name = "tools",
                     .type = FlagType::kString,
                     .help = "Tool families to serve, e.g. files,search (default: all)"}},
      },
      bodies.mcp_serve, [](const auto& body, const Invocation& in) {
        return body({.workspace = in.String("workspace"), .tools = in.String("tools")});
      }));

  root->Add(withBody({.use = "status", .short_desc = "Show daemon and remote connection status"},
                     bodies.status));
  root->Add(withBody({.use = "update", .short_desc = "Update orvel to the latest version"},
                     bodies.update));
  root->Add({
      .use = "version",
      .short_desc = "Show orvel version",
      .run = printVersion,
  });

  AddParserCommands(*root);
  return root;
}

}  // namespace orvel::commands
