#include "endpoints/endpoints.h"

namespace orvel::endpoints {
namespace {

std::string deriveFromAPI(std::string_view api_url, std::string_view label) {
  constexpr std::string_view kSuffix = "/api";
  if (api_url.ends_with(kSuffix)) api_url.remove_suffix(kSuffix.size());
  std::string out(api_url);
  if (size_t at = out.find("bff"); at != std::string::npos) out.replace(at, 3, label);
  return out;
}

}  // namespace

std::string DefaultApiUrl() { return ORVEL_DEFAULT_API_URL; }
std::string DefaultUpdateUrl() { return ORVEL_DEFAULT_UPDATE_URL; }

std::string DeriveRelayUrl(std::string_view api_url) { return deriveFromAPI(api_url, "relay"); }
std::string DeriveDashboardUrl(std::string_view api_url) { return deriveFromAPI(api_url, "app"); }

std::string RemoteWebSocketUrl(std::string_view relay_url, std::string_view remote_id) {
  std::string out(relay_url);
  out.append("/v1/remote/").append(remote_id).append("/ws");
  return out;
}

std::string SshWebSocketUrl(std::string_view relay_url, std::string_view remote_id) {
  std::string out(relay_url);
  out.append("/v1/ssh/").append(remote_id);
  return out;
}

std::string McpUrl(std::string_view relay_url) { return std::string(relay_url) + "/v1/mcp"; }

}  // namespace orvel::endpoints
