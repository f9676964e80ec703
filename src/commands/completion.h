// Shell completion scripts generated from a command tree: subcommand names (aliases are
// understood, hidden commands are never offered) and the flags of the command being typed.
//
// Thread safety: pure functions of the tree.
#pragma once

#include <string>

#include "commands/command.h"

namespace orvel::commands {

// A script that defines the function _<root> and registers it with `complete -F`. It uses
// only bash built-ins.
std::string BashCompletion(const Command& root);
// A script for zsh's completion system: an fpath file (#compdef) or sourced directly.
std::string ZshCompletion(const Command& root);
// A script of `complete -c` lines for fish.
std::string FishCompletion(const Command& root);

}  // namespace orvel::commands
