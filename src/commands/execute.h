// Runs a command line against a command tree: parses it, prints help where asked, checks the
// argument rule and runs the selected command's body.
//
// Thread safety: call from one thread; the tree is only read.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "commands/command.h"

namespace orvel::commands {

// `args` excludes the program name. Help and parser output go to `out`. On any failure (parse
// error, argument count, unknown command, or the body's error) "Error: <text>", the selected
// command's usage text and a blank line have been written to `err`, and the returned error
// carries <text> so that the program entry can print it once more and exit with status 1.
Status Execute(const Command& root, const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err);

}  // namespace orvel::commands
