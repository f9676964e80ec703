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
using ::testing::HasSubstr;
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

// zsh and fish are not installed here: their scripts are checked for what they must contain.
TEST(CompletionScriptsTest, ZshAndFishCoverTheTree) {
  auto root = BuildTree();
  std::string zsh = ZshCompletion(*root);
  EXPECT_THAT(zsh, HasSubstr("#compdef orvel\n"));
  EXPECT_THAT(zsh, HasSubstr("'orvel_remote ls') cmd=orvel_remote_list ;;"));
  EXPECT_THAT(zsh, HasSubstr("'auth:Manage authentication'"));
  EXPECT_THAT(zsh, HasSubstr("'--workspace:Workspace directory to expose"));
  EXPECT_THAT(zsh, HasSubstr("compdef _orvel orvel"));
  EXPECT_EQ(zsh.find("'proxy:"), std::string::npos);

  std::string fish = FishCompletion(*root);
  EXPECT_THAT(fish, HasSubstr("complete -c orvel -n 'test (__orvel_command) = orvel' -a 'auth' "
                              "-d 'Manage authentication'\n"));
  EXPECT_THAT(fish, HasSubstr("complete -c orvel -n 'test (__orvel_command) = orvel_connect' "
                              "-l daemon -d 'Run in background (detach)'\n"));
  EXPECT_THAT(fish, HasSubstr("case 'orvel_remote ls'\n                set cmd orvel_remote_list"));
  EXPECT_EQ(fish.find("-a 'proxy'"), std::string::npos);
}

}  // namespace
}  // namespace orvel::commands
