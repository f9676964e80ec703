#include "commands/completion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "commands/tree.h"

namespace orvel::commands {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string shellWord(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command line and returns its standard output; fails the test on a non-zero exit.
std::string capture(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "popen failed";
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int status = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << out;
  return out;
}

// The bash script sourced into a real bash, whose completion function is called the way
// readline calls it: COMP_WORDS holds the words typed, the last one being completed.
class BashCompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvel-completion-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ / "orvel.bash") << BashCompletion(*BuildTree());
    fs::create_directory(dir_ / "dir-one");
    fs::create_directory(dir_ / "dir-two");
    std::ofstream(dir_ / "dir-file") << "x";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> Complete(std::vector<std::string> words) {
    std::string command =
        "bash --norc --noprofile -c 'source \"$1\"; shift; COMP_WORDS=(\"$@\"); "
        "COMP_CWORD=$(( $# - 1 )); _orvel; printf \"%s\\n\" \"${COMPREPLY[@]}\"' bash " +
        shellWord((dir_ / "orvel.bash").string());
    for (const std::string& word : words) command += " " + shellWord(word);
    std::vector<std::string> lines;
    std::string out = capture(command);
    size_t start = 0;
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl > start) lines.push_back(out.substr(start, nl - start));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  fs::path dir_;
};

TEST_F(BashCompletionTest, CompletesCommandsAtEveryLevel) {
  EXPECT_THAT(Complete({"orvel", ""}),
              ElementsAre("auth", "browser", "completion", "connect", "help", "mcp", "onboard",
                          "remote", "service", "setup", "ssh", "status", "update", "version"));
  EXPECT_THAT(Complete({"orvel", "re"}), ElementsAre("remote"));
  EXPECT_THAT(Complete({"orvel", "service", "st"}), ElementsAre("start", "status", "stop"));
  EXPECT_THAT(Complete({"orvel", "remote", ""}),
              ElementsAre("init", "list", "refresh", "unregister"));
  EXPECT_THAT(Complete({"orvel", "completion", ""}), ElementsAre("bash", "fish", "zsh"));
  EXPECT_THAT(Complete({"orvel", "help", "rem"}), ElementsAre("remote"));
  // Flags in front of a command do not stop the walk.
  EXPECT_THAT(Complete({"orvel", "--help", "remote", "un"}), ElementsAre("unregister"));
}

TEST_F(BashCompletionTest, HiddenCommandsAndLeavesOfferNoCommands) {
  EXPECT_THAT(Complete({"orvel", "pro"}), IsEmpty());
  EXPECT_THAT(Complete({"orvel", "ssh", ""}), IsEmpty());
  EXPECT_THAT(Complete({"orvel", "remote", "list", ""}), IsEmpty());
}

TEST_F(BashCompletionTest, CompletesTheFlagsOfTheCommandBeingTyped) {
  EXPECT_THAT(Complete({"orvel", "connect", "--"}),
              ElementsAre("--daemon", "--headless", "--help"));
  EXPECT_THAT(Complete({"orvel", "connect", "--daemon", "--h"}),
              ElementsAre("--headless", "--help"));
  EXPECT_THAT(Complete({"orvel", "remote", "ls", "-"}), ElementsAre("--help"));
  EXPECT_THAT(Complete({"orvel", "setup", "--"}),
              ElementsAre("--help", "--no-service", "--workspace"));
  EXPECT_THAT(Complete({"orvel", "auth", "login", "--"}), ElementsAre("--api-key", "--help"));
}

TEST_F(BashCompletionTest, FlagValues) {
  const std::string prefix = (dir_ / "dir-").string();
  const std::vector<std::string> dirs = {(dir_ / "dir-one").string(), (dir_ / "dir-two").string()};
  EXPECT_EQ(Complete({"orvel", "setup", "--workspace", prefix}), dirs);
  // --workspace=<TAB>, split at "=" by readline.
  EXPECT_EQ(Complete({"orvel", "setup", "--workspace", "=", prefix}), dirs);
  EXPECT_THAT(Complete({"orvel", "auth", "login", "--api-key", ""}), IsEmpty());
}

TEST_F(BashCompletionTest, RegistersTheFunctionForTheProgram) {
  std::string out = capture("bash --norc --noprofile -c 'source \"$1\"; complete -p orvel' bash " +
                            shellWord((dir_ / "orvel.bash").string()));
  EXPECT_EQ(out, "complete -F _orvel orvel\n");
}

// Splits output into its non-empty lines, keeping each line up to the first tab, sorted.
std::vector<std::string> firstFields(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = out.substr(start, nl - start);
    line = line.substr(0, line.find('\t'));
    if (!line.empty()) lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// fish's own completion engine (`complete -C`) asked about a command line.
class FishCompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvel-completion-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ / "orvel.fish") << FishCompletion(*BuildTree());
    fs::create_directory(dir_ / "dir-one");
    fs::create_directory(dir_ / "dir-two");
    std::ofstream(dir_ / "dir-file") << "x";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> Complete(const std::string& line) {
    return firstFields(capture("fish --no-config -c 'source $argv[1]; complete -C $argv[2]' " +
                               shellWord((dir_ / "orvel.fish").string()) + " " + shellWord(line)));
  }

  fs::path dir_;
};

TEST_F(FishCompletionTest, CompletesCommandsAndFlags) {
  EXPECT_THAT(Complete("orvel "),
              ElementsAre("auth", "browser", "completion", "connect", "help", "mcp", "onboard",
                          "remote", "service", "setup", "ssh", "status", "update", "version"));
  EXPECT_THAT(Complete("orvel service st"), ElementsAre("start", "status", "stop"));
  EXPECT_THAT(Complete("orvel remote ls --"), ElementsAre("--help"));
  EXPECT_THAT(Complete("orvel connect --"), ElementsAre("--daemon", "--headless", "--help"));
  EXPECT_THAT(Complete("orvel help re"), ElementsAre("remote"));
  EXPECT_THAT(Complete("orvel pro"), IsEmpty());
  EXPECT_THAT(Complete("orvel setup --workspace " + (dir_ / "dir-").string()),
              ElementsAre((dir_ / "dir-one/").string(), (dir_ / "dir-two/").string()));
}

// zsh: the script is sourced with the completion system's helpers replaced by stubs that print
// what they were given, and the function is called with `words` and `CURRENT` as zsh sets them.
TEST(ZshCompletionTest, FollowsTheTypedCommandPath) {
  char tmpl[] = "/tmp/orvel-completion-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  std::ofstream(dir / "_orvel") << ZshCompletion(*BuildTree());
  auto complete = [&](const std::string& words) {
    return firstFields(capture(
        "zsh -f -c 'compdef() { :; }; _describe() { print -l -- ${(P)4}; }; "
        "_files() { print \"FILES $*\"; }; source $1; shift; words=(\"$@\"); CURRENT=$#; _orvel' "
        "zsh " +
        shellWord((dir / "_orvel").string()) + " " + words));
  };
  EXPECT_THAT(
      complete("orvel ''"),
      ElementsAre("auth:Manage authentication",
                  "browser:Orvel Browse: manage the browser extension pairing",
                  "completion:Generate the autocompletion script for the specified shell",
                  "connect:Start the orvel daemon and connect to relay",
                  "help:Help about any command", "mcp:MCP configuration helpers",
                  "onboard:Guided setup for desktop installers and shortcuts",
                  "remote:Manage remote machines", "service:Manage orvel as a system service",
                  "setup:Authenticate, register this machine, and start the background "
                  "service",
                  "ssh:SSH into a remote via relay",
                  "status:Show daemon and remote connection status",
                  "update:Update orvel to the latest version", "version:Show orvel version"));
  EXPECT_THAT(complete("orvel remote ls --"), ElementsAre("--help:help for list"));
  EXPECT_THAT(complete("orvel connect --"),
              ElementsAre("--daemon:Run in background (detach)",
                          "--headless:Detach from console (used by orvel service)",
                          "--help:help for connect"));
  EXPECT_THAT(complete("orvel setup --workspace ''"), ElementsAre("FILES -/"));
  EXPECT_THAT(complete("orvel proxy ''"), IsEmpty());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvel::commands
