// The MCP endpoint "<relay base>/v1/mcp": the Streamable HTTP transport with JSON responses
// (no SSE), bearer API keys, Origin checks against DNS rebinding and Mcp-Session-Id sessions.
// It lists the tools of the account's online remotes and forwards "tools/call" to the remote
// named by the extra "remote" argument.
// Thread safety: Handle may run on many threads at once; the session table has its own lock.
// Sessions are kept in this process, or in the store when several relay nodes share it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/logger.h"
#include "relayserver/catalogue.h"
#include "relayserver/http.h"
#include "relayserver/hub.h"
#include "relayserver/limits.h"
#include "relayserver/log_limiter.h"
#include "relayserver/store.h"

namespace orvel::relayserver {

struct McpOptions {
  // Hosts (lower case, without port) whose pages may call the endpoint besides localhost.
  std::vector<std::string> allowed_origin_hosts;
  std::string server_version;
  Hub::Clock::duration call_timeout = std::chrono::minutes(31);
  Hub::Clock::duration session_idle = std::chrono::hours(24);
  // Sessions of the whole relay and of one account. An account past its share loses its own
  // least recently used session; a full table loses one of the account holding the most.
  std::size_t max_sessions = 10000;
  std::size_t sessions_per_account = RelayLimits{}.mcp_sessions_per_account;
  // Sessions live in the store rather than in this process, so that a client may send each
  // request to any relay sharing that store; the relay's nodes do when they share a bus. The
  // limit per account holds there too; max_sessions applies only to the in-process table.
  bool shared_sessions = false;
};

class McpEndpoint {
 public:
  McpEndpoint(Store& store, Hub& hub, const Catalogue& catalogue, std::shared_ptr<Logger> log,
              McpOptions options);

  // done runs exactly once, possibly on another thread and possibly before Handle returns.
  void Handle(const HttpRequest& req, std::function<void(HttpResponse)> done);

 private:
  struct Session {
    std::string account_id;
    std::string protocol_version;
    Hub::Clock::time_point last_used;
  };
  struct Online {
    RemoteRecord record;
    std::vector<std::string> tools;
  };

  bool OriginAllowed(std::string_view origin) const;
  Result<std::vector<Online>> OnlineRemotes(const Account& account);
  HttpResponse initialize(const Account& account, std::string_view id, std::string_view params);
  HttpResponse ToolsList(const Account& account, std::string_view id);
  void ToolsCall(const Account& account, std::string id, std::string_view params,
                 std::function<void(HttpResponse)> done);
  std::string NewSession(const Account& account, std::string version);
  // 0 when the session is valid for the account (or ended by EndSession), else the HTTP status
  // to answer: 404 for a session unknown to the account, 500 when the store failed.
  int CheckSession(const Account& account, std::string_view session_id);
  int EndSession(const Account& account, std::string_view session_id);

  Store& store_;
  Hub& hub_;
  const Catalogue& catalogue_;
  std::shared_ptr<Logger> log_;
  LogLimiter warn_;  // a page can send refused requests at will
  McpOptions options_;

  std::mutex mu_;
  std::map<std::string, Session, std::less<>> sessions_;  // guarded by mu_
};

}  // namespace orvel::relayserver
