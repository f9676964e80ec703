// Entry of the `orvel` program: runs the command tree with the process arguments. The parser
// has already reported a failure with its usage; the error text is repeated on its own line.
#include <iostream>
#include <string>
#include <vector>

#include "commands/execute.h"
#include "commands/tree.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  orvel::Status status =
      orvel::commands::Execute(*orvel::commands::BuildTree(), args, std::cout, std::cerr);
  if (!status) {
    std::cerr << status.error().message() << std::endl;
    return 1;
  }
  return 0;
}
