#include "daemon/connect_command.h"

#include "daemon/connect.h"

namespace orvel::daemon {

Status RunConnectCommand(const ConnectOptions& options) {
  if (options.detach) return RunDaemonized();
  return RunConnect(options.headless);
}

}  // namespace orvel::daemon
