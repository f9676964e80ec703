// NotificationSender: how components send notifications to the relay without knowing the client.
// Thread safety: a sender bound to the relay client may be called from any thread.
#pragma once

#include <boost/json/value.hpp>

#include <functional>
#include <string_view>

#include "core/result.h"

namespace orvel::relay {

// Sends a JSON-RPC notification (no id) with the given method and params. Fails with
// "not connected" while there is no relay connection; notifications are never queued.
using NotificationSender =
    std::function<Status(std::string_view method, const boost::json::value& params)>;

}  // namespace orvel::relay
