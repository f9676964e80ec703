// The body of `orvel connect` in the command tree.
#include "commands/actions.h"
#include "daemon/connect.h"

namespace orvel::commands {

Status RunConnect(const ConnectFlags& flags) {
  if (flags.daemon) return daemon::runDaemonized();  // --daemon wins over --headless
  return daemon::runConnect(flags.headless);
}

}  // namespace orvel::commands
