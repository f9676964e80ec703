// The relay's network face: one listener (plain or TLS) serving GET /health, the REST API,
// the MCP endpoint, the remotes' relay links and the SSH endpoint.
//
// Every connection runs on its own strand; WebSocket frames go out through a queue with one
// write in flight. Network types stay inside server.cpp.
// Thread safety: Start, Stop and the accessors may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/logger.h"
#include "core/result.h"
#include "relayserver/hub.h"
#include "relayserver/limits.h"
#include "relayserver/store.h"

namespace orvel::relayserver {

struct ServerOptions {
  std::string listen = "127.0.0.1:8780";  // host:port; port 0 picks a free one
  // The base URL clients use, e.g. https://relay.example.com or http://host:8780/orvel. Its
  // path prefixes every route; its host is trusted as an MCP Origin. Empty: derived from the
  // listen address.
  std::string public_url;
  std::string tls_cert_file;  // PEM; TLS is on when both files are given
  std::string tls_key_file;
  std::chrono::milliseconds link_idle_timeout = std::chrono::seconds(70);
  std::chrono::milliseconds call_timeout = std::chrono::minutes(31);
  int threads = 2;
  std::string version;
  // Serves the update site from this directory (update_site.h); empty: no update site.
  std::string update_dir;
  RelayLimits limits;
  // The largest frame a relay link may send; tool answers carry up to ~70 MB.
  std::size_t max_link_message = 256u << 20;
  // Tunnel hosts are "<tunnel>--<remote id>.<tunnel_domain>" (tunnel_front.h).
  std::string tunnel_domain = "localhost";
  // The largest request body a tunnel takes from a signed-in caller; more is answered 413.
  std::size_t max_tunnel_body = 32u << 20;
  // A NATS URL (nats://host:port) joins this relay to others sharing the store: see
  // docs/relay.md. Empty: a single relay, links and calls in this process only.
  std::string bus_url;
  // This node's name on the bus; empty: a random one at each start.
  std::string node;
};

class Server {
 public:
  // Binds, starts the I/O threads and returns once the listener accepts connections.
  static Result<std::unique_ptr<Server>> Start(const ServerOptions& options, Store& store,
                                               std::shared_ptr<Logger> log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t Port() const;
  // The public base URL without a trailing "/".
  const std::string& PublicUrl() const;
  Hub& hub();
  // Stops accepting, closes the links, waits a bounded time for them, then forces.
  void Stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvel::relayserver
