#include "desktop/machine.h"

#include "core/json.h"
#include "platform/http_client.h"

namespace orvel::desktop {

std::string_view Version() { return ORVEL_DESKTOP_VERSION; }

state::CliConfig ReadCliConfig() {
  auto config = state::LoadCliConfig();
  if (!config) return {};
  return *config;
}

std::optional<state::RemoteConfig> RemoteStore::Read() const {
  auto config = state::LoadRemoteConfig();
  if (!config) return std::nullopt;
  return *config;
}

Result<bool> RemoteStore::Update(const std::function<void(state::RemoteConfig&)>& change) {
  std::lock_guard lock(mu_);
  auto config = Read();
  if (!config) return false;
  change(*config);
  if (auto st = state::SaveRemoteConfig(*config); !st) return Fail(st.error());
  return true;
}

bool ProbeHealth(const std::string& url, std::chrono::milliseconds limit) {
  platform::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.timeout = limit;
  request.connect_timeout = limit;
  // Only the status line matters; a body the size of a page is not worth waiting for.
  request.max_body = 4096;
  request.on_limit = platform::BodyLimit::kTruncate;
  auto response = platform::HttpFetch(request);
  return response && response->status >= 200 && response->status <= 299;
}

std::string StatusJson(const state::CliConfig& cli,
                       const std::optional<state::RemoteConfig>& remote,
                       const std::function<bool()>& healthy) {
  std::string out = "{\"status\":";
  if (cli.api_key.empty() || !remote || remote->remote_id.empty()) {
    out += "\"unauthenticated\",\"workspace\":null,\"remoteId\":null";
  } else {
    json::AppendString(out, remote->paused ? "paused" : (healthy() ? "online" : "offline"));
    out += ",\"workspace\":";
    if (remote->workspace.empty()) {
      out += "null";
    } else {
      json::AppendString(out, remote->workspace);
    }
    out += ",\"remoteId\":";
    json::AppendString(out, remote->remote_id);
  }
  out += ",\"version\":";
  json::AppendString(out, Version());
  return out + "}";
}

}  // namespace orvel::desktop
