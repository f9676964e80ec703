// Server: the loopback WebSocket endpoint the browser extension connects to, and the
// forwarding of tool calls over that one connection.
//
// The extension opens a WebSocket with an Origin "chrome-extension://<id>", proves the pairing
// with "browser/hello", and then answers the "tools/call" requests the daemon sends it. One
// connection is current at a time; a newer one that passes the hello replaces it.
// Thread safety: Run blocks its caller until the context ends; Connected and SendRequest may be
// called from any thread at any time. Network work runs on the owner's io_context (one strand
// per connection); SendRequest blocks its caller, so never call it on an I/O thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/logger.h"
#include "core/result.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace orvel::browser {

using namespace std::chrono_literals;

inline constexpr std::string_view kDefaultAddr = "127.0.0.1:7317";
inline constexpr std::string_view kNotConnected =
    "browser extension is not connected — open the Orvel extension in your browser";

struct ServerConfig {
  std::string addr = std::string(kDefaultAddr);  // "HOST:PORT"; port 0 picks a free one
  // The token every hello must present. When empty, token_source is asked at each hello, so a
  // token rotated while the daemon runs is in force at once; with neither, every hello fails.
  std::string token;
  std::function<std::string()> token_source;
  // Full origins ("chrome-extension://<id>"); empty admits any extension origin.
  std::vector<std::string> allowed_origins;
  std::chrono::milliseconds forward_timeout = 290s;
  std::chrono::milliseconds hello_timeout = 5s;
  std::chrono::milliseconds idle_timeout = 60s;  // data frames only; pings do not count
  // Incoming messages above these sizes end the connection before they are read into memory:
  // the loopback port is open to every local user, so nothing unauthenticated may grow.
  std::size_t max_hello = 4096;
  std::size_t max_message = std::size_t{64} << 20;  // a screenshot fits easily
  std::shared_ptr<Logger> log;
  // true when an extension has connected, false when one has gone. Called from connection
  // tasks: it must not block for long.
  std::function<void(bool)> on_state_change;
};

// The extension id of an Origin header, or empty when the header is not
// "chrome-extension://" followed by a non-empty id without "/" or ":".
std::string ExtensionIdFromOrigin(std::string_view origin);

// Equal length and equal bytes, looking at every byte whatever the first difference.
bool TokenMatches(std::string_view presented, std::string_view expected);

// The id of a forwarded request: "ext-" and now_ns, or last + 1 when the clock has not moved
// past the last id (two calls within one clock tick must not share an id). Updates last.
std::string NextRequestId(std::int64_t now_ns, std::int64_t& last);

class Server {
 public:
  Server(ServerConfig config, boost::asio::io_context& io);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, reports readiness (true once bound, false when binding failed), serves until ctx
  // ends, then stops accepting and closes the current connection.
  // Errors: "browser server bind: %w".
  Status Run(const Context& ctx, const std::function<void(bool)>& ready = {});

  // The bound port (useful with port 0); 0 before binding.
  int Port() const;

  bool Connected() const;

  // Sends one request to the current extension and waits for its answer. Returns the raw
  // result (possibly empty), or an error whose message is the one to show: kNotConnected,
  // "browser extension disconnected", "browser extension write failed: ...", "browser tool
  // call cancelled", "browser extension timed out", or the extension's own error message.
  Result<std::string> SendRequest(const Context& ctx, std::string_view method,
                                  std::string_view raw_params);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvel::browser
