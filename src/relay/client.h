// WsClient: the daemon's one WebSocket link to the relay.
//
// Run() dials the relay, announces the machine with a handshake notification, hands every
// request to the MessageHandler, writes the responses, sends heartbeats and pings, drops a
// silent link and reconnects with a doubling wait (1 s up to 60 s) until its context ends.
// Thread safety: Run() is called once, on a thread of the caller's choosing, and blocks; the
// handler must be set before Run(); SendNotification() may be called from any thread. The
// link's own work runs on one strand of the I/O context, handlers on the Executor.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/executor.h"
#include "core/logger.h"
#include "core/result.h"
#include "jsonrpc/jsonrpc.h"
#include "relay/notification.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace orvel::relay {

using namespace std::chrono_literals;

// Timings and limits. The defaults are the production values; tests shorten them.
struct WsClientOptions {
  std::chrono::milliseconds heartbeat_interval = 30s;
  std::chrono::milliseconds ping_interval = 20s;
  std::chrono::milliseconds control_write_timeout = 10s;  // pings, pongs and the close frame
  std::chrono::milliseconds read_deadline = 70s;          // silence that ends a connection
  std::chrono::milliseconds handshake_timeout = 10s;      // TCP + TLS + opening handshake
  std::chrono::milliseconds backoff_initial = 1s;
  std::chrono::milliseconds backoff_max = 60s;
  // The wait after the relay closed the link because another machine connected with the same
  // registration: long, so that the two do not take the link from each other over and over.
  std::chrono::milliseconds replaced_backoff = std::chrono::minutes(10);
  int request_slots = 16;  // non-"ssh/" requests of one connection running at once
  // Requests that wait for a slot (by count and by their frames' bytes); beyond either the
  // request is answered -32000 "server busy: ..." at once. Reading never waits for a slot.
  std::size_t request_queue = 256;
  std::size_t request_queue_bytes = 64 << 20;
  // How long a request waits for a slot before it is answered -32000 "server busy: ...":
  // slow calls of one client must not freeze the others' for the length of a command.
  std::chrono::milliseconds request_queue_wait = 30s;
  // The largest response frame sent; a larger one is replaced by an error answer to its
  // request. The relay drops a link that sends a frame above its 256 MiB limit.
  std::size_t max_response = 255u << 20;
  // A larger incoming message ends the connection (close 1009, "message too big"), before it is
  // read into memory; the relay's own frame limit.
  std::size_t max_incoming_message = std::size_t{256} << 20;
  // A PEM file of extra trusted certificates, added to the system trust store.
  std::string extra_ca_file;
  // Where the client runs; both must outlive it. Without an io_context, Run() runs one of the
  // client's own on its calling thread; without an executor, the client keeps one of its own.
  boost::asio::io_context* io_context = nullptr;
  Executor* executor = nullptr;
  // Called when a connection that was dialled has ended (before the wait to reconnect), on
  // the link's strand: it must not block.
  std::function<void()> on_link_lost;
  // Called after each connection's handshake has been written, on the link's strand: it must
  // not block. What changed since start-up (the browser extension) is announced from here.
  std::function<void()> on_connected;
};

// The WebSocket URL for a relay base URL and a remote id: trailing "/" removed, http(s)
// mapped to ws(s), "wss://" added when there is no ws scheme, then "/v1/remote/<id>/ws".
Result<std::string> BuildUrl(std::string_view relay_url, std::string_view remote_id);

class WsClient {
 public:
  WsClient(std::string relayURL, std::string remoteID, std::string secret,
           std::vector<std::string> capabilities, std::string workspace, std::string gitRemote,
           std::shared_ptr<Logger> log, jsonrpc::MessageHandler handler,
           WsClientOptions options = {});
  // Requires: Run() has returned (or was never called).
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Requires: Run() has not started. For callers that build the handler after the client.
  void SetHandler(jsonrpc::MessageHandler handler);

  // Runs connections one after the other until ctx ends; then waits for the request handlers
  // still running (they see the ended context) and returns ctx's error. With a shared
  // io_context the calling thread only waits; the owner's threads run the link.
  Status Run(const Context& ctx);

  // Sends a notification on the current connection and waits until it is written.
  // Errors: "not connected"; "marshal notification params: %w"; the write's error.
  Status SendNotification(std::string_view method, const boost::json::value& params);

  // Sends the response of a request whose handler returned nothing and answers later (the
  // SSH bridge, which must not hold up the read loop), on the current connection, and waits
  // until it is written. Errors: "not connected"; "marshal message: %w"; the write's error.
  Status SendResponse(const jsonrpc::JsonRpcResponse& response);

  // SendNotification bound to this client, for components that only send notifications.
  // The client must outlive every copy.
  NotificationSender Sender();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvel::relay
