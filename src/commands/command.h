// The command tree of the `orvel` program: one node per command with its texts, argument rule,
// flags and body, and the help and usage texts rendered from it.
//
// Thread safety: a tree is built once on the main thread and only read afterwards.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace orvel::commands {

enum class FlagType { kBool, kString };

// What the shell completion offers for the value of a string flag.
enum class ValueHint { kNone, kDirectory };

class Command;

// What a command body receives: its positional arguments and the values of its flags.
struct Invocation {
  const Command* command = nullptr;
  std::vector<std::string> args;
  std::map<std::string, bool, std::less<>> bools;
  std::map<std::string, std::string, std::less<>> strings;
  std::ostream* out = nullptr;  // standard output of the parser

  // False / empty for a flag that was not given.
  bool Bool(std::string_view name) const;
  std::string String(std::string_view name) const;
};

using RunFunc = std::function<Status(const Invocation&)>;

// A long-only flag (written --name on the command line); the help flag is implicit.
struct Flag {
  std::string name;  // without the dashes
  FlagType type = FlagType::kBool;
  std::string help;
  ValueHint hint = ValueHint::kNone;
  bool hidden = false;  // accepted, but left out of help texts and completions
  // A boolean flag with `run` runs it instead of its command when given (`orvel --version`);
  // it belongs to that command only, and --help still wins.
  RunFunc run;
};

// Fields of a command as written in the tree definition.
struct CommandDef {
  std::string use;  // name, then the positional argument names: "ssh <remote-name>"
  std::vector<std::string> aliases;
  std::string short_desc;
  std::string long_desc;  // help shows the short one when empty
  int exact_args = -1;    // -1: any number of arguments
  bool hidden = false;    // runs, but is left out of help lists and completions
  std::vector<Flag> flags;
  RunFunc run;  // empty: a group that prints its help
  // False when this build lacks the command's body: `run` only says so, and command lists
  // mark the command.
  bool built = true;
};

class Command {
 public:
  explicit Command(CommandDef def) : def_(std::move(def)) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Appends a subcommand and returns it; subcommands keep the order in which they were added.
  Command& Add(CommandDef def);

  const CommandDef& def() const { return def_; }
  const Command* parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }

  // The first word of the usage line.
  std::string Name() const;
  // Names from the root down: "orvel remote list".
  std::string Path() const;
  // The parent's path and the usage line, with " [flags]" appended: "orvel ssh <remote-name>
  // [flags]".
  std::string UseLine() const;
  bool Runnable() const { return static_cast<bool>(def_.run); }
  // Whether this build can run the command or one of its subcommands; command lists mark the
  // others "(not available yet)".
  bool Available() const;
  // Visible subcommands sorted by name.
  std::vector<const Command*> VisibleChildren() const;
  // The subcommand with this name or alias, hidden ones included; null when none.
  const Command* Find(std::string_view word) const;

  // The usage text printed after a failure; ends with a line break.
  std::string UsageText() const;
  // The help text: the long (or short) description, a blank line, the usage text.
  std::string HelpText() const;

 private:
  CommandDef def_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
};

// Adds the parser's own commands to the root: "help [command]" and "completion" with one
// subcommand per supported shell.
void AddParserCommands(Command& root);

}  // namespace orvel::commands
