// The command tree of the `orvel` program, bound to the command bodies the entry hands it.
//
// Thread safety: builds a fresh tree on each call.
#pragma once

#include <memory>

#include "commands/bodies.h"
#include "commands/command.h"

namespace orvel::commands {

// The whole tree, the parser's own help and completion commands included. `version`, help and
// completion are the tree's own; every other runnable command calls its slot of `bodies`.
std::unique_ptr<Command> BuildTree(const Bodies& bodies = {});

}  // namespace orvel::commands
