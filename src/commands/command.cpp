#include "commands/command.h"

#include <fmt/format.h>

#include <algorithm>

#include "commands/completion.h"
#include "core/text.h"

namespace orvel::commands {
namespace {

// Command names in lists are padded to at least this width.
constexpr size_t kMinNamePadding = 11;

std::string trimRight(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t')) {
    text.pop_back();
  }
  return text;
}

// One line per flag, sorted by name, the help texts aligned three spaces after the longest name.
std::string flagUsages(const Command& cmd) {
  struct Row {
    std::string name;
    std::string left;
    std::string help;
  };
  std::vector<Row> rows;
  rows.push_back({"help", "  -h, --help", "help for " + cmd.Name()});
  for (const Flag& flag : cmd.def().flags) {
    if (flag.hidden) continue;
    std::string left = "      --" + flag.name;
    if (flag.type == FlagType::kString) left += " string";
    rows.push_back({flag.name, std::move(left), flag.help});
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.name < b.name; });
  size_t width = 0;
  for (const Row& row : rows) width = std::max(width, row.left.size());
  std::string text;
  for (const Row& row : rows) {
    text += row.left + std::string(width - row.left.size() + 3, ' ') + row.help + "\n";
  }
  return trimRight(std::move(text));
}

// "help [command]": the help of the command named by the arguments.
Status runHelp(const Invocation& in) {
  const Command* target = in.command->parent();
  for (const std::string& word : in.args) {
    const Command* next = target->Find(word);
    if (next == nullptr) {
      // Below the root extra words are that command's arguments, as on a real command line.
      if (target->parent() != nullptr) break;
      return Failf("unknown help topic {}", Quote(word));
    }
    target = next;
  }
  *in.out << target->HelpText();
  return Ok();
}

}  // namespace

bool Invocation::Bool(std::string_view name) const {
  auto it = bools.find(name);
  return it != bools.end() && it->second;
}

std::string Invocation::String(std::string_view name) const {
  auto it = strings.find(name);
  return it == strings.end() ? std::string() : it->second;
}

Command& Command::Add(CommandDef def) {
  auto child = std::make_unique<Command>(std::move(def));
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

std::string Command::Name() const { return def_.use.substr(0, def_.use.find(' ')); }

std::string Command::Path() const {
  return parent_ == nullptr ? Name() : parent_->Path() + " " + Name();
}

std::string Command::UseLine() const {
  std::string line = parent_ == nullptr ? def_.use : parent_->Path() + " " + def_.use;
  return line + " [flags]";
}

std::vector<const Command*> Command::VisibleChildren() const {
  std::vector<const Command*> list;
  for (const auto& child : children_) {
    if (!child->def_.hidden) list.push_back(child.get());
  }
  std::sort(list.begin(), list.end(),
            [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return list;
}

bool Command::Available() const {
  if (Runnable() && def_.built) return true;
  return std::any_of(children_.begin(), children_.end(),
                     [](const auto& child) { return child->Available(); });
}

const Command* Command::Find(std::string_view word) const {
  for (const auto& child : children_) {
    if (child->Name() == word) return child.get();
    const auto& aliases = child->def_.aliases;
    if (std::find(aliases.begin(), aliases.end(), word) != aliases.end()) return child.get();
  }
  return nullptr;
}

std::string Command::UsageText() const {
  std::vector<const Command*> visible = VisibleChildren();
  std::string text = "Usage:";
  if (Runnable()) text += "\n  " + UseLine();
  if (!visible.empty()) text += "\n  " + Path() + " [command]";
  if (!def_.aliases.empty()) {
    text += "\n\nAliases:\n  " + Name();
    for (const std::string& alias : def_.aliases) text += ", " + alias;
  }
  if (!visible.empty()) {
    size_t pad = kMinNamePadding;
    for (const auto& child : children_) pad = std::max(pad, child->Name().size());
    text += "\n\nAvailable Commands:";
    for (const Command* child : visible) {
      text += fmt::format("\n  {:<{}} {}", child->Name(), pad, child->def_.short_desc);
      if (!child->Available()) text += " (not available yet)";
    }
  }
  text += "\n\nFlags:\n" + flagUsages(*this);
  if (!visible.empty()) {
    text += fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.",
                        Path());
  }
  return text + "\n";
}

std::string Command::HelpText() const {
  std::string desc = trimRight(def_.long_desc.empty() ? def_.short_desc : def_.long_desc);
  std::string text;
  if (!desc.empty()) text = desc + "\n\n";
  return text + UsageText();
}

void AddParserCommands(Command& root) {
  const std::string prog = root.Name();
  root.Add({
      .use = "help [command]",
      .short_desc = "Help about any command",
      .long_desc = fmt::format("Help provides help for any command in the application.\n"
                               "Simply type {} help [path to command] for full details.",
                               prog),
      .run = runHelp,
  });

  Command& completion = root.Add({
      .use = "completion",
      .short_desc = "Generate the autocompletion script for the specified shell",
      .long_desc =
          fmt::format("Generate the autocompletion script for {} for the specified shell.\n"
                      "See each sub-command's help for details on how to use the generated script.",
                      prog),
  });
  struct Shell {
    const char* name;
    std::string (*generate)(const Command&);
    std::string how;
  };
  const Shell shells[] = {
      {"bash", BashCompletion,
       fmt::format("To load completions in your current shell session:\n\n"
                   "\tsource <({0} completion bash)\n\n"
                   "To load completions for every new session, execute once:\n\n"
                   "\t{0} completion bash > ~/.local/share/bash-completion/completions/{0}\n\n"
                   "You will need to start a new shell for this setup to take effect.",
                   prog)},
      {"zsh", ZshCompletion,
       fmt::format("To load completions in your current shell session:\n\n"
                   "\tsource <({0} completion zsh)\n\n"
                   "To load completions for every new session, execute once:\n\n"
                   "\t{0} completion zsh > \"${{fpath[1]}}/_{0}\"\n\n"
                   "If shell completion is not already enabled in your environment you will need\n"
                   "to enable it. You can execute the following once:\n\n"
                   "\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n\n"
                   "You will need to start a new shell for this setup to take effect.",
                   prog)},
      {"fish", FishCompletion,
       fmt::format("To load completions in your current shell session:\n\n"
                   "\t{0} completion fish | source\n\n"
                   "To load completions for every new session, execute once:\n\n"
                   "\t{0} completion fish > ~/.config/fish/completions/{0}.fish\n\n"
                   "You will need to start a new shell for this setup to take effect.",
                   prog)},
  };
  for (const Shell& shell : shells) {
    auto generate = shell.generate;
    completion.Add({
        .use = shell.name,
        .short_desc = fmt::format("Generate the autocompletion script for {}", shell.name),
        .long_desc = fmt::format("Generate the autocompletion script for the {} shell.\n\n{}",
                                 shell.name, shell.how),
        .run =
            [generate](const Invocation& in) {
              *in.out << generate(*in.command->parent()->parent());
              return Ok();
            },
    });
  }
}

}  // namespace orvel::commands
