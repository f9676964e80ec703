// The local health endpoint: "/health" answers 200 {"status":"ok"} for any method, every
// other path 404. The desktop program probes it to tell whether the daemon runs.
// Its descriptors are bounded: at most max_connections at once (a new connection displaces the
// one that has waited longest for a request), and a connection quiet for idle_timeout is closed,
// so idle clients cannot take the descriptors the tools need.
// Thread safety: Start and Shutdown are called by the owner (not concurrently); requests are
// served on a strand of the owner's io_context, which must be running for Shutdown to return.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/result.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace orvel::daemon {

struct HealthLimits {
  int max_connections = 16;
  // The whole of one request, and the wait for the next one on a kept-alive connection.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(10);
};

class HealthServer {
 public:
  using Limits = HealthLimits;

  // addr is ":PORT" (every interface) or "HOST:PORT".
  HealthServer(std::string addr, boost::asio::io_context& io, Limits limits = {});
  ~HealthServer();  // forces everything closed (Shutdown with no grace)
  HealthServer(const HealthServer&) = delete;
  HealthServer& operator=(const HealthServer&) = delete;

  // Binds the address and starts serving. Fails with "listen tcp ADDR: <cause>", for example
  // when the port is taken.
  Status Start();

  // The bound port (useful with port 0); 0 before Start.
  int Port() const;

  // Stops accepting, closes idle connections and lets requests in flight finish for up to
  // limit, then closes the rest. Fails with "context deadline exceeded" when requests were
  // still running at the limit. Safe to call when Start failed or was never called.
  Status Shutdown(std::chrono::milliseconds limit);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvel::daemon
