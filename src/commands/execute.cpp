#include "commands/execute.h"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <deque>
#include <unordered_map>

#include "core/text.h"

namespace orvel::commands {
namespace {

// Typed names within this distance of a command name are offered as suggestions.
constexpr size_t kSuggestionDistance = 2;

// The parse results of one command of the tree, bound to its CLI11 app.
struct Slot {
  const Command* cmd = nullptr;
  bool help = false;
  std::vector<std::string> args;
  std::map<std::string, bool, std::less<>> bools;
  std::map<std::string, std::string, std::less<>> strings;
};

// Mirrors the tree as CLI11 apps. CLI11 only matches words to commands and flags; help, usage,
// argument rules and error texts come from the tree. Every app collects its positionals and
// keeps unknown flags as extras, so that both are checked after parsing.
class Parser {
 public:
  explicit Parser(const Command& root) : app_("", root.Name()) { mirror(root, app_); }

  CLI::App& app() { return app_; }

  // The chain of selected commands, root first.
  std::vector<std::pair<CLI::App*, Slot*>> Chain() {
    std::vector<std::pair<CLI::App*, Slot*>> chain;
    CLI::App* app = &app_;
    while (true) {
      chain.emplace_back(app, slots_.at(app));
      std::vector<CLI::App*> selected = app->get_subcommands();
      if (selected.empty()) break;
      app = selected.front();
    }
    return chain;
  }

 private:
  void mirror(const Command& cmd, CLI::App& app) {
    Slot& slot = store_.emplace_back();
    slot.cmd = &cmd;
    slots_[&app] = &slot;
    app.set_help_flag("");
    app.allow_extras();
    // One subcommand per level. Without this CLI11 takes a word that names a command of any
    // ancestor as that command even after a subcommand was chosen ("ssh status" would run
    // "status"); with it, such words stay arguments of the command being parsed.
    app.require_subcommand(0, 1);
    app.add_option("args", slot.args)->expected(0, -1);
    app.add_flag("-h,--help", slot.help);
    for (const Flag& flag : cmd.def().flags) {
      if (flag.type == FlagType::kBool) {
        app.add_flag("--" + flag.name, slot.bools[flag.name]);
      } else {
        app.add_option("--" + flag.name, slot.strings[flag.name])
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
      }
    }
    for (const auto& child : cmd.children()) {
      CLI::App* sub = app.add_subcommand(child->Name());
      for (const std::string& alias : child->def().aliases) sub->alias(alias);
      mirror(*child, *sub);
    }
  }

  CLI::App app_;
  std::deque<Slot> store_;  // stable addresses: CLI11 writes through references into it
  std::unordered_map<const CLI::App*, Slot*> slots_;
};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// `unknown command "foo" for "orvel"`, with close command names offered below it.
std::string unknownCommand(const Command& cmd, const std::string& word) {
  std::string text = fmt::format("unknown command {} for {}", Quote(word), Quote(cmd.Path()));
  std::string typed = lower(word);
  std::string suggestions;
  for (const Command* child : cmd.VisibleChildren()) {
    if (typed.empty()) break;  // every name would match
    if (child->Name() == "help") continue;
    std::string name = lower(child->Name());
    if (editDistance(typed, name) <= kSuggestionDistance || name.starts_with(typed)) {
      suggestions += "\t" + child->Name() + "\n";
    }
  }
  if (!suggestions.empty()) text += "\n\nDid you mean this?\n" + suggestions;
  return text;
}

// The wording users know from other command-line tools for a flag that no command defines.
std::string unknownFlag(const std::string& word) {
  if (word.starts_with("--")) return "unknown flag: " + word.substr(0, word.find('='));
  return fmt::format("unknown shorthand flag: '{}' in {}", word.substr(1, 1), word);
}

// CLI11's own texts, reworded the same way.
std::string parseErrorText(const CLI::ParseError& e) {
  std::string what = e.what();
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr &&
      what.find("missing") != std::string::npos) {
    // "--api-key: 1 required TEXT missing"
    return "flag needs an argument: " + what.substr(0, what.find(':'));
  }
  constexpr std::string_view kConvert = "Could not convert: ";
  if (dynamic_cast<const CLI::ConversionError*>(&e) != nullptr && what.starts_with(kConvert)) {
    // "Could not convert: --daemon = maybe"
    std::string rest = what.substr(kConvert.size());
    size_t eq = rest.find(" = ");
    if (eq != std::string::npos) {
      return fmt::format("invalid argument {} for {} flag", Quote(rest.substr(eq + 3)),
                         Quote(rest.substr(0, eq)));
    }
  }
  if (!what.empty()) what[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(what[0])));
  return what;
}

Status report(const Command& cmd, std::string text, std::ostream& err) {
  err << "Error: " << text << "\n" << cmd.UsageText() << "\n";
  err.flush();
  return Fail(Error(std::move(text)));
}

// Output that did not arrive (a full disk behind `orvel completion bash > file`) is a failure.
Status flushed(const Command& cmd, std::ostream& out, std::ostream& err) {
  out.flush();
  if (out.fail()) return report(cmd, "write standard output: output error", err);
  return Ok();
}

}  // namespace

Status Execute(const Command& root, const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err) {
  // Everything after "--" is a positional argument of the selected command. CLI11 would hand
  // such words back to the root when a subcommand has no required positionals left.
  auto dashes = std::find(args.begin(), args.end(), "--");
  std::vector<std::string> reversed(std::make_reverse_iterator(dashes), args.rend());

  std::unique_ptr<Parser> parser;
  try {
    parser = std::make_unique<Parser>(root);
    parser->app().parse(reversed);
  } catch (const CLI::ParseError& e) {
    return report(*parser->Chain().back().second->cmd, parseErrorText(e), err);
  } catch (const std::exception& e) {
    // A tree that CLI11 cannot mirror (a programming error) or no memory.
    return report(root, fmt::format("command line: {}", e.what()), err);
  }

  auto chain = parser->Chain();
  Slot& selected = *chain.back().second;
  const Command& cmd = *selected.cmd;
  if (dashes != args.end()) selected.args.insert(selected.args.end(), dashes + 1, args.end());

  Slot& top = *chain.front().second;
  if (!top.args.empty()) return report(root, unknownCommand(root, top.args.front()), err);

  bool help = false;
  for (auto& [app, slot] : chain) {
    for (const std::string& extra : app->remaining(false)) {
      if (extra.starts_with("-") && extra != "-") return report(cmd, unknownFlag(extra), err);
      slot->args.push_back(extra);
    }
    help = help || slot->help;
    // Every flag belongs to its own command, as "--daemon connect" shows; a flag that runs
    // instead of its command is a real flag of an earlier command, so it is refused here.
    if (slot == &selected) continue;
    for (const Flag& flag : slot->cmd->def().flags) {
      if (flag.run && slot->bools[flag.name]) {
        return report(cmd, unknownFlag("--" + flag.name), err);
      }
    }
  }

  const RunFunc* run = &cmd.def().run;
  for (const Flag& flag : cmd.def().flags) {
    if (flag.run && selected.bools[flag.name]) run = &flag.run;
  }
  if (help || !*run) {
    out << cmd.HelpText();
    return flushed(cmd, out, err);
  }
  const int want = cmd.def().exact_args;
  if (run == &cmd.def().run && want >= 0 && selected.args.size() != static_cast<size_t>(want)) {
    return report(cmd, fmt::format("accepts {} arg(s), received {}", want, selected.args.size()),
                  err);
  }

  Invocation in;
  in.command = &cmd;
  in.args = std::move(selected.args);
  in.bools = std::move(selected.bools);
  in.strings = std::move(selected.strings);
  in.out = &out;
  Status status = (*run)(in);
  if (!status) return report(cmd, status.error().message(), err);
  return flushed(cmd, out, err);
}

}  // namespace orvel::commands
