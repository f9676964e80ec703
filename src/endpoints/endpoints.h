// The hosted service's base addresses and the URLs built from them.
//
// The API base URL is a setting ("apiUrl" in config.json, with a build-time default); the relay
// and dashboard bases are derived from it: a typical API base ends in "/api" on a host whose
// first label is "bff", and the others swap that label for "relay" or "app".
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace orvel::endpoints {

// Build settings (CMake cache variables ORVEL_API_URL and ORVEL_UPDATE_URL).
std::string DefaultApiUrl();
std::string DefaultUpdateUrl();

// Removes a final "/api", then replaces the first "bff" with "relay".
std::string DeriveRelayUrl(std::string_view api_url);
// Removes a final "/api", then replaces the first "bff" with "app".
std::string DeriveDashboardUrl(std::string_view api_url);

// The daemon's relay WebSocket: relay base + "/v1/remote/" + remote id + "/ws".
std::string RemoteWebSocketUrl(std::string_view relay_url, std::string_view remote_id);
// The terminal WebSocket used by `orvel proxy`: relay base + "/v1/ssh/" + remote id.
std::string SshWebSocketUrl(std::string_view relay_url, std::string_view remote_id);
// The MCP endpoint printed for AI clients: relay base + "/v1/mcp".
std::string McpUrl(std::string_view relay_url);

}  // namespace orvel::endpoints
