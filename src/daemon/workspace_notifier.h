// What the daemon does after set_workspace switched: tell the relay.
// Thread safety: the callback may run from many requests (set_workspace runs them one at a time).
#pragma once

#include <memory>

#include "core/logger.h"
#include "relay/notification.h"
#include "tools/workspace/set_workspace.h"

namespace orvel::daemon {

// Sends "system/workspace-updated" {"gitRemote","workspace"}, the remote detected with the
// switching request's context (a git that hangs ends with the request, so it cannot hold up
// the daemon's stop). A failed send is WARN "failed to notify workspace change" {"error"}.
tools::WorkspaceSwitched WorkspaceChangeNotifier(std::shared_ptr<Logger> log,
                                                 relay::NotificationSender notify);

}  // namespace orvel::daemon
