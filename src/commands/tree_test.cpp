#include "commands/tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/test_support.h"

namespace orvel::commands {
namespace {

using ::testing::ElementsAre;

class TreeTest : public ::testing::Test {
 protected:
  const Command& At(std::initializer_list<std::string_view> path) {
    const Command* cmd = root_.get();
    for (std::string_view word : path) {
      cmd = cmd->Find(word);
      if (cmd == nullptr) throw std::runtime_error("no command " + std::string(word));
    }
    return *cmd;
  }

  std::string seen_;
  std::unique_ptr<Command> root_ = BuildTree(RecordingBodies(&seen_));
};

TEST_F(TreeTest, RootHelpListsVisibleCommandsSortedWithParserCommands) {
  EXPECT_EQ(root_->HelpText(),
            "orvel connects your dev machine to AI agents via MCP.\n"
            "SSH, tunneling, and remote tool execution. Self-hosted, zero inbound ports.\n"
            "\n"
            "Usage:\n"
            "  orvel [command]\n"
            "\n"
            "Available Commands:\n"
            "  auth        Manage authentication\n"
            "  browser     Orvel Browse: manage the browser extension pairing\n"
            "  completion  Generate the autocompletion script for the specified shell\n"
            "  connect     Start the orvel daemon and connect to relay\n"
            "  help        Help about any command\n"
            "  mcp         MCP configuration helpers\n"
            "  onboard     Guided setup for desktop installers and shortcuts\n"
            "  remote      Manage remote machines\n"
            "  service     Manage orvel as a system service\n"
            "  setup       Authenticate, register this machine, and start the background service\n"
            "  ssh         SSH into a remote via relay\n"
            "  status      Show daemon and remote connection status\n"
            "  update      Update orvel to the latest version\n"
            "  version     Show orvel version\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for orvel\n"
            "\n"
            "Use \"orvel [command] --help\" for more information about a command.\n");
}

TEST_F(TreeTest, SubcommandsKeepTheOrderTheyWereAddedIn) {
  auto names = [](const Command& cmd) {
    std::vector<std::string> list;
    for (const auto& child : cmd.children()) list.push_back(child->Name());
    return list;
  };
  EXPECT_THAT(names(*root_), ElementsAre("connect", "setup", "onboard", "auth", "remote", "browser",
                                         "service", "ssh", "proxy", "mcp", "status", "update",
                                         "version", "help", "completion"));
  EXPECT_THAT(names(At({"auth"})), ElementsAre("login", "logout", "whoami"));
  EXPECT_THAT(names(At({"remote"})), ElementsAre("init", "list", "refresh", "unregister"));
  EXPECT_THAT(names(At({"service"})),
              ElementsAre("install", "uninstall", "start", "stop", "restart", "status", "logs"));
  EXPECT_THAT(names(At({"mcp"})), ElementsAre("config", "serve"));
  EXPECT_THAT(names(At({"browser"})), ElementsAre("pair"));
}

TEST_F(TreeTest, GroupHelp) {
  EXPECT_EQ(At({"remote"}).HelpText(),
            "Manage remote machines\n"
            "\n"
            "Usage:\n"
            "  orvel remote [command]\n"
            "\n"
            "Available Commands:\n"
            "  init        Register this machine as a orvel remote\n"
            "  list        List all registered remotes\n"
            "  refresh     Refresh local remote config and SSH config without re-registering\n"
            "  unregister  Delete this remote from the API\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for remote\n"
            "\n"
            "Use \"orvel remote [command] --help\" for more information about a command.\n");
}

TEST_F(TreeTest, LeafHelpAlignsFlagsSortedByName) {
  EXPECT_EQ(At({"connect"}).HelpText(),
            "Starts the daemon process that connects to the relay server via WebSocket.\n"
            "Use --daemon to run in the background.\n"
            "Use --headless when launched by the OS service (no console window).\n"
            "\n"
            "Usage:\n"
            "  orvel connect [flags]\n"
            "\n"
            "Flags:\n"
            "      --daemon     Run in background (detach)\n"
            "      --headless   Detach from console (used by orvel service)\n"
            "  -h, --help       help for connect\n");
  EXPECT_EQ(At({"setup"}).UsageText(),
            "Usage:\n"
            "  orvel setup [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help               help for setup\n"
            "      --no-service         Skip installing and starting the background service\n"
            "      --workspace string   Workspace directory to expose (defaults to current "
            "directory or home)\n");
  EXPECT_EQ(At({"auth", "login"}).UsageText(),
            "Usage:\n"
            "  orvel auth login [flags]\n"
            "\n"
            "Flags:\n"
            "      --api-key string   API key (skip browser login)\n"
            "  -h, --help             help for login\n");
  EXPECT_EQ(At({"onboard"}).UsageText(),
            "Usage:\n"
            "  orvel onboard [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help         help for onboard\n"
            "      --no-browser   Do not open the dashboard after setup\n"
            "      --pause        Wait for Enter before exiting (for GUI shortcuts)\n");
}

TEST_F(TreeTest, AliasIsFoundAndShownInItsCommandsHelp) {
  EXPECT_EQ(&At({"remote", "ls"}), &At({"remote", "list"}));
  EXPECT_EQ(At({"remote", "list"}).HelpText(),
            "List all registered remotes\n"
            "\n"
            "Usage:\n"
            "  orvel remote list [flags]\n"
            "\n"
            "Aliases:\n"
            "  list, ls\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for list\n");
}

TEST_F(TreeTest, RunnableCommandWithSubcommandsShowsBothUsageLines) {
  EXPECT_EQ(At({"browser"}).UsageText(),
            "Usage:\n"
            "  orvel browser [flags]\n"
            "  orvel browser [command]\n"
            "\n"
            "Available Commands:\n"
            "  pair        Rotate the browser extension pairing token\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for browser\n"
            "\n"
            "Use \"orvel browser [command] --help\" for more information about a command.\n");
}

TEST_F(TreeTest, UsageLinesAndArgumentRules) {
  struct Case {
    std::initializer_list<std::string_view> path;
    std::string use_line;
    int exact_args;
  };
  const Case cases[] = {
      {{"ssh"}, "orvel ssh <remote-name> [flags]", 1},
      {{"proxy"}, "orvel proxy <host> <port> [flags]", 2},
      {{"connect"}, "orvel connect [flags]", -1},
      {{"service", "logs"}, "orvel service logs [flags]", -1},
      {{"mcp", "config"}, "orvel mcp config [flags]", -1},
      {{"mcp", "serve"}, "orvel mcp serve [flags]", -1},
      {{"version"}, "orvel version [flags]", -1},
      {{"help"}, "orvel help [command] [flags]", -1},
  };
  for (const Case& c : cases) {
    const Command& cmd = At(c.path);
    EXPECT_EQ(cmd.UseLine(), c.use_line);
    EXPECT_EQ(cmd.def().exact_args, c.exact_args) << c.use_line;
  }
}

TEST_F(TreeTest, ProxyIsHiddenButRunnable) {
  const Command& proxy = At({"proxy"});
  EXPECT_TRUE(proxy.def().hidden);
  EXPECT_TRUE(proxy.Runnable());
  for (const Command* cmd : root_->VisibleChildren()) EXPECT_NE(cmd->Name(), "proxy");
  EXPECT_EQ(root_->HelpText().find("proxy"), std::string::npos);
}

TEST_F(TreeTest, GroupsHaveNoBodyAndLongDescriptionsFallBackToShort) {
  for (auto path : {"auth", "remote", "service", "mcp", "completion"}) {
    EXPECT_FALSE(At({path}).Runnable()) << path;
  }
  EXPECT_TRUE(At({"service", "logs"})
                  .HelpText()
                  .starts_with("Tails ~/.orvel/daemon.log. The daemon writes the same JSON log "
                               "stream on every OS.\n\n"));
  EXPECT_TRUE(
      At({"status"}).HelpText().starts_with("Show daemon and remote connection status\n\n"));
}

// Command lists mark what this build cannot run: a command without a body, and a group none of
// whose commands can run. Their own help texts stay as they are.
TEST(TreeAvailabilityTest, ListsMarkWhatThisBuildCannotRun) {
  std::string seen;
  Bodies bodies = RecordingBodies(&seen);
  bodies.status = nullptr;      // a leaf
  bodies.mcp_config = nullptr;  // the commands of a group, all without a body
  bodies.mcp_serve = nullptr;
  bodies.remote_init = nullptr;  // one of several
  bodies.browser = nullptr;      // a runnable group whose subcommand still runs
  bodies.proxy = nullptr;        // hidden: never listed
  auto root = BuildTree(bodies);

  const std::string root_help = root->HelpText();
  const std::string list = root_help.substr(root_help.find("Available Commands:\n"));
  EXPECT_THAT(list, ::testing::StartsWith(
                        "Available Commands:\n"
                        "  auth        Manage authentication\n"
                        "  browser     Orvel Browse: manage the browser extension pairing\n"
                        "  completion  Generate the autocompletion script for the specified shell\n"
                        "  connect     Start the orvel daemon and connect to relay\n"
                        "  help        Help about any command\n"
                        "  mcp         MCP configuration helpers (not available yet)\n"
                        "  onboard     Guided setup for desktop installers and shortcuts\n"
                        "  remote      Manage remote machines\n"
                        "  service     Manage orvel as a system service\n"
                        "  setup       Authenticate, register this machine, and start the "
                        "background service\n"
                        "  ssh         SSH into a remote via relay\n"
                        "  status      Show daemon and remote connection status (not available "
                        "yet)\n"
                        "  update      Update orvel to the latest version\n"
                        "  version     Show orvel version\n\n"));
  EXPECT_THAT(root->Find("remote")->UsageText(),
              ::testing::HasSubstr(
                  "  init        Register this machine as a orvel remote (not available yet)\n"
                  "  list        List all registered remotes\n"));
  EXPECT_EQ(root->Find("status")->HelpText(),
            "Show daemon and remote connection status\n\n"
            "Usage:\n  orvel status [flags]\n\nFlags:\n  -h, --help   help for status\n");

  // An empty table: only the tree's own commands are listed without the mark.
  auto bare = BuildTree();
  for (const Command* cmd : bare->VisibleChildren()) {
    bool own = cmd->Name() == "completion" || cmd->Name() == "help" || cmd->Name() == "version";
    EXPECT_EQ(cmd->Available(), own) << cmd->Name();
    for (const Command* sub : cmd->VisibleChildren()) {
      EXPECT_EQ(sub->Available(), own) << cmd->Name() << " " << sub->Name();
    }
  }
  EXPECT_THAT(bare->HelpText(),
              ::testing::HasSubstr("  auth        Manage authentication (not available yet)\n"
                                   "  browser     Orvel Browse: manage the browser extension "
                                   "pairing (not available yet)\n"
                                   "  completion  Generate the autocompletion script for the "
                                   "specified shell\n"));
}

}  // namespace
}  // namespace orvel::commands
