// The real `orvel` program as users run it: exit status, standard output and standard error.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include "test_paths.h"

extern char** environ;

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kOrvel = std::string(ORVEL_BUILD_DIR) + "/apps/orvel/orvel";

struct Outcome {
  int exit = -1;
  std::string out;
  std::string err;
};

// The current environment with `overrides` applied; an empty optional removes the variable.
std::vector<std::string> environment(
    const std::map<std::string, std::optional<std::string>>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (!overrides.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [name, value] : overrides) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> list;
  for (std::string& w : words) list.push_back(w.data());
  list.push_back(nullptr);
  return list;
}

int waitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs `argv` with its standard output and standard error on pipes, standard input /dev/null.
Outcome run(std::vector<std::string> argv,
            const std::map<std::string, std::optional<std::string>>& env = {}) {
  std::vector<std::string> envs = environment(env);
  std::vector<char*> argp = pointers(argv), envp = pointers(envs);
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  Outcome o;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  o.exit = waitExit(pid);
  return o;
}

// Runs `argv` with a pseudo-terminal as its standard output (and standard error).
Outcome runOnTerminal(std::vector<std::string> argv,
                      const std::map<std::string, std::optional<std::string>>& env) {
  std::vector<std::string> envs = environment(env);
  std::vector<char*> argp = pointers(argv), envp = pointers(envs);
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty failed";
    return {};
  }
  if (pid == 0) {
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  Outcome o;
  char buf[4096];
  while (true) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      o.out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the child has closed the terminal
    }
  }
  close(master);
  o.exit = waitExit(pid);
  return o;
}

// A directory under /tmp, removed with everything in it.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/orvel-cli-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path = tmpl;
  }
  ~TempDir() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
  std::string path;
};

TEST(CliTest, RootHelpListsCommandsSortedWithoutTheHiddenOne) {
  Outcome o = run({kOrvel, "--help"});
  EXPECT_EQ(o.exit, 0);
  EXPECT_THAT(o.err, IsEmpty());
  EXPECT_THAT(o.out, StartsWith("orvel connects your dev machine to AI agents via MCP.\n"));
  // std::regex is avoided: g++ 12 warns inside it under the sanitizer build.
  const std::string head = "\nAvailable Commands:\n";
  size_t start = o.out.find(head);
  ASSERT_NE(start, std::string::npos);
  start += head.size();
  std::vector<std::string> names;
  for (size_t nl; (nl = o.out.find('\n', start)) != std::string::npos && nl > start;
       start = nl + 1) {
    std::string row = o.out.substr(start, nl - start);
    ASSERT_TRUE(row.starts_with("  ")) << row;
    names.push_back(row.substr(2, row.find(' ', 2) - 2));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"auth", "browser", "completion", "connect", "help",
                                             "mcp", "onboard", "remote", "service", "setup", "ssh",
                                             "status", "update", "version"}));
  EXPECT_THAT(o.out, Not(HasSubstr("proxy")));
  EXPECT_THAT(o.out, EndsWith("\nFlags:\n  -h, --help   help for orvel\n\n"
                              "Use \"orvel [command] --help\" for more information about a "
                              "command.\n"));
}

TEST(CliTest, VersionPrintsTheBuildVersionAndCommit) {
  Outcome o = run({kOrvel, "version"});
  EXPECT_EQ(o.exit, 0);
  // orvel 0\.18\.1 \([0-9a-f]{8}\)\n
  const std::string prefix = "orvel 0.18.1 (";
  ASSERT_EQ(o.out.size(), prefix.size() + 8 + 2) << o.out;
  EXPECT_TRUE(o.out.starts_with(prefix)) << o.out;
  EXPECT_EQ(o.out.substr(prefix.size() + 8), ")\n");
  EXPECT_EQ(o.out.substr(prefix.size(), 8).find_first_not_of("0123456789abcdef"), std::string::npos)
      << o.out;
  EXPECT_THAT(o.err, IsEmpty());
}

TEST(CliTest, VersionFlagPrintsWhatTheVersionCommandPrints) {
  Outcome o = run({kOrvel, "--version"});
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(o.out, run({kOrvel, "version"}).out);
  EXPECT_THAT(o.out, StartsWith("orvel 0.18.1 ("));
  EXPECT_THAT(o.err, IsEmpty());
}

// A group's help lists its commands (marking those this build lacks, see commands_test).
TEST(CliTest, GroupHelp) {
  for (auto args : {std::vector<std::string>{kOrvel, "remote", "--help"},
                    std::vector<std::string>{kOrvel, "remote"}}) {
    Outcome o = run(args);
    EXPECT_EQ(o.exit, 0);
    EXPECT_EQ(o.out,
              "Manage remote machines\n\nUsage:\n  orvel remote [command]\n\n"
              "Available Commands:\n"
              "  init        Register this machine as a orvel remote\n"
              "  list        List all registered remotes\n"
              "  refresh     Refresh local remote config and SSH config without re-registering\n"
              "  unregister  Delete this remote from the API\n\n"
              "Flags:\n  -h, --help   help for remote\n\n"
              "Use \"orvel remote [command] --help\" for more information about a command.\n");
  }
}

TEST(CliTest, MissingArgumentIsReportedByTheParserThenOnceMore) {
  Outcome o = run({kOrvel, "ssh"});
  EXPECT_EQ(o.exit, 1);
  EXPECT_THAT(o.out, IsEmpty());
  EXPECT_EQ(o.err,
            "Error: accepts 1 arg(s), received 0\n"
            "Usage:\n"
            "  orvel ssh <remote-name> [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for ssh\n"
            "\n"
            "accepts 1 arg(s), received 0\n");
}

// Bodies run with an empty home directory, so that they find no state of the user's and
// change none. Whatever the body's error, the parser shows the usage of the command that ran.
TEST(CliTest, CommandsReachTheirBodies) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string home = dir.path;
  struct Case {
    std::vector<std::string> args;
    std::string usage;
  };
  const Case cases[] = {
      // hidden, but it runs
      {{"proxy", "a", "b"}, "Usage:\n  orvel proxy <host> <port> [flags]\n"},
      // the alias runs the list command
      {{"remote", "ls"}, "Usage:\n  orvel remote list [flags]\n\nAliases:\n  list, ls\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kOrvel};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Outcome o = run(argv, {{"HOME", home}, {"XDG_CONFIG_HOME", home + "/.config"}});
    EXPECT_EQ(o.exit, 1) << c.usage;
    // "Error: TEXT\n" USAGE "\n" "TEXT\n"
    ASSERT_TRUE(o.err.starts_with("Error: ")) << o.err;
    const std::string text = o.err.substr(7, o.err.find('\n') - 7);
    EXPECT_THAT(o.err.substr(o.err.find('\n') + 1), StartsWith(c.usage));
    EXPECT_THAT(o.err, EndsWith("\n\n" + text + "\n")) << "the entry repeats the error text";
  }
}

TEST(CliTest, UnknownCommand) {
  Outcome o = run({kOrvel, "foo"});
  EXPECT_EQ(o.exit, 1);
  EXPECT_THAT(o.err, StartsWith("Error: unknown command \"foo\" for \"orvel\"\nUsage:\n"));
  EXPECT_THAT(o.err, EndsWith("\nunknown command \"foo\" for \"orvel\"\n"));
}

TEST(CliTest, BashCompletionFromTheProgramCompletesCommands) {
  Outcome o =
      run({"/bin/bash", "--norc", "--noprofile", "-c",
           "source <(\"$1\" completion bash) && COMP_WORDS=(orvel remote l) && COMP_CWORD=2 && "
           "_orvel && echo \"${COMPREPLY[*]}\"",
           "bash", kOrvel});
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(o.out, "list\n");
}

TEST(CliTest, ColourFollowsTheTerminalAndTheEnvironment) {
  const std::string probe = CLI_COLOR_PROBE;
  const std::string green = "\x1b[32mgreen\x1b[0m";
  const std::string plain = "  ✓ green cyan yellow bold faint ⚠ ●";
  struct Case {
    std::optional<std::string> no_color, term;
    bool colour;
  };
  const Case cases[] = {
      {std::nullopt, "xterm", true},
      {"", "xterm", true},
      {"1", "xterm", false},
      {std::nullopt, "dumb", false},
  };
  for (const Case& c : cases) {
    Outcome o = runOnTerminal({probe}, {{"NO_COLOR", c.no_color}, {"TERM", c.term}});
    EXPECT_EQ(o.exit, 0);
    if (c.colour) {
      EXPECT_THAT(o.out, HasSubstr(green)) << *c.term;
      EXPECT_THAT(o.out, HasSubstr("\x1b[32m✓\x1b[0m"));
      EXPECT_THAT(o.out, HasSubstr("\x1b[33m⚠\x1b[0m"));
    } else {
      EXPECT_THAT(o.out, StartsWith(plain)) << c.no_color.value_or("(unset)") << " " << *c.term;
    }
  }
  // Not a terminal: plain, whatever the environment says.
  Outcome piped = run({probe}, {{"NO_COLOR", std::nullopt}, {"TERM", "xterm"}});
  EXPECT_EQ(piped.out, plain + "\n");
}

}  // namespace
