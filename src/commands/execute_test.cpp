#include "commands/execute.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <utility>

#include "commands/completion.h"
#include "commands/test_support.h"
#include "commands/tree.h"

namespace orvel::commands {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

struct Outcome {
  bool ok = false;
  std::string error;  // the returned error text
  std::string out;
  std::string err;
};

Outcome run(const Command& root, std::vector<std::string> args) {
  std::ostringstream out, err;
  Status status = Execute(root, args, out, err);
  return {status.has_value(), status ? "" : status.error().message(), out.str(), err.str()};
}

// The real tree: texts and errors. Nothing here reaches a command body: bodies do real work
// (sign-in, services, the daemon) once their components plug them in.
class ExecuteTreeTest : public ::testing::Test {
 protected:
  Outcome Run(std::vector<std::string> args) { return run(*root_, std::move(args)); }
  const Command& At(std::string_view a, std::string_view b = "") {
    const Command* cmd = root_->Find(a);
    return b.empty() ? *cmd : *cmd->Find(b);
  }

  std::unique_ptr<Command> root_ = BuildTree();
};

TEST_F(ExecuteTreeTest, NoArgumentsAndHelpFlagsPrintRootHelp) {
  for (auto args : std::vector<std::vector<std::string>>{{}, {"--help"}, {"-h"}, {"help"}}) {
    Outcome o = Run(args);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.out, root_->HelpText());
    EXPECT_THAT(o.err, IsEmpty());
  }
}

TEST_F(ExecuteTreeTest, ExactArgumentCountFailsWithUsage) {
  Outcome o = Run({"ssh"});
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.error, "accepts 1 arg(s), received 0");
  EXPECT_EQ(o.err,
            "Error: accepts 1 arg(s), received 0\n"
            "Usage:\n"
            "  orvel ssh <remote-name> [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for ssh\n"
            "\n");
  EXPECT_THAT(o.out, IsEmpty());

  EXPECT_EQ(Run({"ssh", "a", "b"}).error, "accepts 1 arg(s), received 2");
  EXPECT_EQ(Run({"proxy", "a"}).error, "accepts 2 arg(s), received 1");
  EXPECT_EQ(Run({"proxy", "a", "b", "c"}).error, "accepts 2 arg(s), received 3");
}

TEST_F(ExecuteTreeTest, UnknownRootWordIsAnErrorWithSuggestions) {
  Outcome o = Run({"foo"});
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.error, "unknown command \"foo\" for \"orvel\"");
  EXPECT_EQ(o.err, "Error: unknown command \"foo\" for \"orvel\"\n" + root_->UsageText() + "\n");

  EXPECT_EQ(Run({"remot"}).error,
            "unknown command \"remot\" for \"orvel\"\n\nDid you mean this?\n\tremote\n");
  EXPECT_EQ(Run({"s"}).error,
            "unknown command \"s\" for \"orvel\"\n\n"
            "Did you mean this?\n\tservice\n\tsetup\n\tssh\n\tstatus\n");
  // A hidden command is never suggested, and a word before a command is still unknown.
  EXPECT_EQ(Run({"prox"}).error, "unknown command \"prox\" for \"orvel\"");
  EXPECT_EQ(Run({""}).error, "unknown command \"\" for \"orvel\"");
  EXPECT_EQ(Run({"foo", "version"}).error, "unknown command \"foo\" for \"orvel\"");
}

TEST_F(ExecuteTreeTest, FlagErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    std::string usage_of;
  };
  const Case cases[] = {
      {{"--foo"}, "unknown flag: --foo", "orvel [command]"},
      {{"connect", "--bogus=1"}, "unknown flag: --bogus", "orvel connect [flags]"},
      {{"connect", "-d"}, "unknown shorthand flag: 'd' in -d", "orvel connect [flags]"},
      {{"remote", "--x", "list"}, "unknown flag: --x", "orvel remote list [flags]"},
      {{"auth", "login", "--api-key"},
       "flag needs an argument: --api-key",
       "orvel auth login [flags]"},
      {{"connect", "--daemon=maybe"},
       "invalid argument \"maybe\" for \"--daemon\" flag",
       "orvel connect [flags]"},
      // Flags belong to their own command only.
      {{"--daemon", "connect"}, "unknown flag: --daemon", "orvel connect [flags]"},
  };
  for (const Case& c : cases) {
    Outcome o = Run(c.args);
    EXPECT_FALSE(o.ok) << c.error;
    EXPECT_EQ(o.error, c.error);
    EXPECT_THAT(o.err, StartsWith("Error: " + c.error + "\nUsage:\n  " + c.usage_of + "\n"));
  }
}

TEST_F(ExecuteTreeTest, HelpOfAnyCommand) {
  const std::string list_help = At("remote", "list").HelpText();
  for (auto args : std::vector<std::vector<std::string>>{{"remote", "ls", "--help"},
                                                         {"remote", "list", "-h"},
                                                         {"help", "remote", "ls"},
                                                         {"remote", "-h", "list"}}) {
    Outcome o = Run(args);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.out, list_help);
  }
  // Help is shown before the argument rule is checked; hidden commands have help too.
  EXPECT_EQ(Run({"ssh", "--help"}).out, At("ssh").HelpText());
  EXPECT_EQ(Run({"help", "proxy"}).out, At("proxy").HelpText());

  Outcome o = Run({"help", "nope"});
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.error, "unknown help topic \"nope\"");
  EXPECT_THAT(o.err, HasSubstr("Usage:\n  orvel help [command] [flags]\n"));
}

TEST_F(ExecuteTreeTest, GroupsPrintTheirHelp) {
  for (auto args : std::vector<std::vector<std::string>>{{"remote"}, {"remote", "whatever"}}) {
    Outcome o = Run(args);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.out, At("remote").HelpText());
  }
}

TEST_F(ExecuteTreeTest, VersionAndCompletionWriteToStandardOutput) {
  Outcome o = Run({"version"});
  EXPECT_TRUE(o.ok);
  EXPECT_THAT(o.out, StartsWith("orvel 0.18.1 ("));
  EXPECT_THAT(o.err, IsEmpty());

  for (std::string shell : {"bash", "zsh", "fish"}) {
    Outcome c = Run({"completion", shell});
    EXPECT_TRUE(c.ok) << shell;
    EXPECT_THAT(c.out, HasSubstr("completion for orvel")) << shell;
  }
}

TEST_F(ExecuteTreeTest, VersionFlagOfTheRootPrintsTheVersionLine) {
  Outcome o = Run({"--version"});
  EXPECT_TRUE(o.ok) << o.err;
  EXPECT_EQ(o.out, Run({"version"}).out);
  EXPECT_THAT(o.out, StartsWith("orvel 0.18.1 ("));
  EXPECT_THAT(o.err, IsEmpty());

  EXPECT_EQ(Run({"--version", "--help"}).out, root_->HelpText());
  // Like every flag it belongs to its own command.
  for (auto args :
       std::vector<std::vector<std::string>>{{"--version", "connect"}, {"connect", "--version"}}) {
    Outcome e = Run(args);
    EXPECT_EQ(e.error, "unknown flag: --version");
    EXPECT_THAT(e.err, HasSubstr("Usage:\n  orvel connect [flags]\n"));
    EXPECT_THAT(e.out, IsEmpty());
  }
  EXPECT_EQ(Run({"--version", "foo"}).error, "unknown command \"foo\" for \"orvel\"");
  // Neither help nor the completion scripts offer it.
  EXPECT_THAT(root_->HelpText(), Not(HasSubstr("version for")));
  for (const std::string& script :
       {BashCompletion(*root_), ZshCompletion(*root_), FishCompletion(*root_)}) {
    EXPECT_THAT(script, Not(HasSubstr("version for")));
  }
}

// A tree of capturing commands: how words reach a body.
class ExecuteDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto capture = [this](const Invocation& in) {
      seen_ = in;
      ran_ = true;
      return Ok();
    };
    Command& group = root_.Add({.use = "group", .short_desc = "A group"});
    group.Add({.use = "leaf <a>",
               .aliases = {"lf"},
               .short_desc = "A leaf",
               .flags = {{.name = "on", .help = "switch"},
                         {.name = "off", .help = "switch"},
                         {.name = "name", .type = FlagType::kString, .help = "text"}},
               .run = capture});
    root_.Add({.use = "any", .short_desc = "Any arguments", .run = capture});
    root_.Add({.use = "fail", .short_desc = "Fails", .run = [](const Invocation&) {
                 return Failf("body failed: {}", "disk full");
               }});
  }

  Outcome Run(std::vector<std::string> args) {
    ran_ = false;
    seen_ = Invocation{};
    return run(root_, std::move(args));
  }

  Command root_{CommandDef{.use = "prog", .short_desc = "A program"}};
  bool ran_ = false;
  Invocation seen_;
};

TEST_F(ExecuteDispatchTest, FlagsAndArgumentsReachTheBody) {
  Outcome o = Run({"group", "lf", "--on", "x", "--name", "first", "--name=second"});
  ASSERT_TRUE(o.ok) << o.err;
  ASSERT_TRUE(ran_);
  EXPECT_EQ(seen_.command->Name(), "leaf");
  EXPECT_THAT(seen_.args, ElementsAre("x"));
  EXPECT_TRUE(seen_.Bool("on"));
  EXPECT_FALSE(seen_.Bool("off"));
  EXPECT_EQ(seen_.String("name"), "second");
  EXPECT_EQ(seen_.String("missing"), "");
}

TEST_F(ExecuteDispatchTest, WordsAfterDoubleDashAreArguments) {
  ASSERT_TRUE(Run({"group", "leaf", "--", "--on"}).ok);
  EXPECT_THAT(seen_.args, ElementsAre("--on"));
  EXPECT_FALSE(seen_.Bool("on"));

  ASSERT_TRUE(Run({"any", "a", "--", "-x", "group", "--"}).ok);
  EXPECT_THAT(seen_.args, ElementsAreArray({"a", "-x", "group", "--"}));
}

TEST_F(ExecuteDispatchTest, CommandNamesAfterTheSelectedCommandAreArguments) {
  ASSERT_TRUE(Run({"any", "group", "-"}).ok);
  EXPECT_EQ(seen_.command->Name(), "any");
  EXPECT_THAT(seen_.args, ElementsAre("group", "-"));

  // A remote named like a command: "ssh status".
  ASSERT_TRUE(Run({"group", "leaf", "any"}).ok);
  EXPECT_EQ(seen_.command->Name(), "leaf");
  EXPECT_THAT(seen_.args, ElementsAre("any"));
}

TEST_F(ExecuteDispatchTest, BodyFailureIsReportedOnceByTheParser) {
  Outcome o = Run({"fail"});
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.error, "body failed: disk full");
  EXPECT_EQ(o.err, "Error: body failed: disk full\n" + root_.Find("fail")->UsageText() + "\n");
  EXPECT_THAT(o.out, IsEmpty());
}

// The bodies the entry hands the tree: every command reaches its own slot with its flags and
// arguments, and a command whose slot is empty fails as not built.
class ExecuteBodiesTest : public ::testing::Test {
 protected:
  static std::vector<std::string> words(std::string_view line) {
    std::vector<std::string> list;
    std::istringstream in{std::string(line)};
    for (std::string word; in >> word;) list.push_back(word);
    return list;
  }

  std::string seen_;
};

TEST_F(ExecuteBodiesTest, EveryCommandReachesItsOwnSlot) {
  auto root = BuildTree(RecordingBodies(&seen_));
  for (const auto& [slot, line] : kPlainSlots) {
    seen_.clear();
    Outcome o = run(*root, words(line));
    EXPECT_TRUE(o.ok) << line << ": " << o.err;
    EXPECT_EQ(seen_, line);
  }

  struct Case {
    std::vector<std::string> args;
    std::string seen;
  };
  const Case cases[] = {
      {{"connect"}, "connect daemon=false headless=false"},
      {{"connect", "--headless"}, "connect daemon=false headless=true"},
      {{"connect", "--daemon"}, "connect daemon=true headless=false"},
      {{"setup", "--workspace", "/w", "--no-service"}, "setup no-service=true workspace=/w"},
      {{"setup"}, "setup no-service=false workspace="},
      {{"onboard", "--pause"}, "onboard pause=true no-browser=false"},
      {{"onboard", "--no-browser"}, "onboard pause=false no-browser=true"},
      {{"auth", "login", "--api-key=k1"}, "auth login api-key=k1"},
      {{"ssh", "box"}, "ssh box"},
      {{"proxy", "host", "22"}, "proxy host 22"},
      {{"remote", "ls"}, "remote list"},
      {{"mcp", "serve", "--tools", "files,search"}, "mcp serve workspace= tools=files,search"},
      {{"mcp", "serve", "--workspace=/w"}, "mcp serve workspace=/w tools="},
  };
  for (const Case& c : cases) {
    seen_.clear();
    Outcome o = run(*root, c.args);
    EXPECT_TRUE(o.ok) << c.seen << ": " << o.err;
    EXPECT_EQ(seen_, c.seen);
  }
}

TEST_F(ExecuteBodiesTest, CommandWithoutABodyIsNotAvailable) {
  Bodies bodies = RecordingBodies(&seen_);
  bodies.status = nullptr;
  bodies.ssh = nullptr;
  auto root = BuildTree(bodies);

  Outcome o = run(*root, {"status"});
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.error, "not available in this build yet");
  EXPECT_EQ(o.err,
            "Error: not available in this build yet\n" + root->Find("status")->UsageText() + "\n");
  EXPECT_THAT(o.out, IsEmpty());
  EXPECT_EQ(run(*root, {"ssh", "box"}).error, "not available in this build yet");
  EXPECT_THAT(seen_, IsEmpty());
  // The argument rule still comes first, and the other slots still run.
  EXPECT_EQ(run(*root, {"ssh"}).error, "accepts 1 arg(s), received 0");
  EXPECT_TRUE(run(*root, {"service", "status"}).ok);
  EXPECT_EQ(seen_, "service status");

  // An empty table: nothing runs but the tree's own commands.
  auto bare = BuildTree();
  for (const auto& [slot, line] : kPlainSlots) {
    EXPECT_EQ(run(*bare, words(line)).error, "not available in this build yet") << line;
  }
  for (std::string name : {"connect", "setup", "onboard"}) {
    EXPECT_EQ(run(*bare, {name}).error, "not available in this build yet") << name;
  }
  EXPECT_EQ(run(*bare, {"auth", "login"}).error, "not available in this build yet");
  EXPECT_EQ(run(*bare, {"proxy", "h", "22"}).error, "not available in this build yet");
  EXPECT_TRUE(run(*bare, {"version"}).ok);
}

TEST(ExecuteTest, OutputThatCannotBeWrittenIsAFailure) {
  auto root = BuildTree();
  std::ostream broken(nullptr);  // every write fails
  std::ostringstream err;
  for (auto args : std::vector<std::vector<std::string>>{{"version"}, {"--help"}}) {
    Status status = Execute(*root, args, broken, err);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), "write standard output: output error");
  }
}

TEST(ExecuteTest, TreeThatCannotBeParsedIsAnErrorNotAnException) {
  Command root({.use = "prog", .short_desc = "A program"});
  root.Add({.use = "twice",
            .short_desc = "Defines the help flag again",
            .flags = {{.name = "help", .help = "clash"}},
            .run = [](const Invocation&) { return Ok(); }});
  Outcome o = run(root, {"twice"});
  EXPECT_FALSE(o.ok);
  EXPECT_THAT(o.error, StartsWith("command line: "));
  EXPECT_THAT(o.err, StartsWith("Error: command line: "));
}

}  // namespace
}  // namespace orvel::commands
