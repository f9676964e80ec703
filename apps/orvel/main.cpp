// Entry of the `orvel` program: hands the command tree the bodies this build has and runs it
// with the process arguments. The parser has already reported a failure with its usage; the
// error text is repeated on its own line.
#include <iostream>
#include <string>
#include <vector>

#include "commands/bodies.h"
#include "commands/execute.h"
#include "commands/tree.h"
#include "daemon/connect_command.h"
#include "localmcp/serve.h"
#include "platform/signals.h"

namespace {

// Commands whose slot stays empty answer "not available in this build yet".
orvel::commands::Bodies builtBodies() {
  orvel::commands::Bodies bodies;
  bodies.connect = [](const orvel::commands::ConnectFlags& flags) {
    return orvel::daemon::RunConnectCommand({.detach = flags.daemon, .headless = flags.headless});
  };
  bodies.mcp_serve = [](const orvel::commands::McpServeFlags& flags) {
    return orvel::localmcp::Serve({.workspace = flags.workspace, .tools = flags.tools});
  };
  return bodies;
}

}  // namespace

int main(int argc, char** argv) {
  orvel::platform::RestoreChildExitSignal();
  std::vector<std::string> args(argv + 1, argv + argc);
  orvel::Status status = orvel::commands::Execute(*orvel::commands::BuildTree(builtBodies()), args,
                                                  std::cout, std::cerr);
  if (!status) {
    std::cerr << status.error().message() << std::endl;
    return 1;
  }
  return 0;
}
