// What one account, one client address or one link may take of a shared relay. Every field is
// a setting of orvel-relay (docs/relay.md); the defaults suit a relay shared by a few people.
#pragma once

#include <chrono>
#include <cstddef>

namespace orvel::relayserver {

struct RelayLimits {
  // Output waiting for a relay link whose remote does not read; past it the link is cut.
  // Frames of large tool calls are counted apart (server.cpp), as the large requests bound them.
  std::size_t link_queue_bytes = 8u << 20;
  // MCP requests whose body is over 1 MiB (or of unknown length) read at the same time, by the
  // whole relay and by one account; more are answered 503 before their body is read.
  std::size_t large_requests = 4;
  std::size_t large_requests_per_account = 2;
  // Registered remotes, connected relay links and MCP sessions one account may hold.
  std::size_t remotes_per_account = 1000;
  std::size_t links_per_account = 200;
  std::size_t mcp_sessions_per_account = 100;
  // Open connections from one client address; more are closed as soon as they are accepted.
  std::size_t connections_per_address = 256;
  // Connections that have not yet made an authenticated request or upgrade. Past this many,
  // such connections get the short idle time instead of the usual 30 s.
  std::size_t unauthenticated_pressure = 1000;
  std::chrono::milliseconds pressure_idle = std::chrono::seconds(5);
};

}  // namespace orvel::relayserver
