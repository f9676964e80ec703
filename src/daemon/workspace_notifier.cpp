#include "daemon/workspace_notifier.h"

#include <boost/json/object.hpp>

#include "capabilities/capabilities.h"

namespace orvel::daemon {

tools::WorkspaceSwitched WorkspaceChangeNotifier(std::shared_ptr<Logger> log,
                                                 relay::NotificationSender notify) {
  return [log = std::move(log), notify = std::move(notify)](const Context& ctx,
                                                            const std::string& path) {
    // The skills manager is given the new path here once it exists.
    boost::json::object params;  // members in key order
    params["gitRemote"] = capabilities::DetectRemote(path, ctx);
    params["workspace"] = path;
    if (auto st = notify("system/workspace-updated", params); !st) {
      log->Warn("failed to notify workspace change", {{"error", st.error()}});
    }
  };
}

}  // namespace orvel::daemon
