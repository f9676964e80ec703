// The command tree of the `orvel` program, bound to the command bodies of actions.h.
//
// Thread safety: builds a fresh tree on each call.
#pragma once

#include <memory>

#include "commands/command.h"

namespace orvel::commands {

// The whole tree, the parser's own help and completion commands included.
std::unique_ptr<Command> BuildTree();

}  // namespace orvel::commands
