#include "state/state.h"

#include <boost/json/object.hpp>

#include <limits>

#include "core/json.h"
#include "endpoints/endpoints.h"
#include "platform/build_target.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "state/files.h"

namespace orvel::state {
namespace {

namespace bj = boost::json;

constexpr platform::FileMode kSecretFileMode = 0600;
constexpr platform::FileMode kPIDFileMode = 0644;

// Paths take the system's own separator, so they read like the user's other paths (and like
// the ones the workspace code hands out).
bool windowsPaths() { return platform::NativePathStyle() == platform::PathStyle::kWindows; }
char separator() { return windowsPaths() ? '\\' : '/'; }

std::string join(std::string dir, std::string_view name) {
  if (dir.empty() || (dir.back() != '/' && !(windowsPaths() && dir.back() == '\\'))) {
    dir.push_back(separator());
  }
  return dir.append(name);
}

std::string inOrvelDir(std::string_view name) { return join(OrvelDir(), name); }

std::string encode(const bj::object& object) {
  return json::Write(object, {.sort_keys = false, .indent = 2});
}

Status save(const std::string& path, const std::string& data, bool dir_failure_matters) {
  if (auto st = MakeDirs(OrvelDir(), kStateDirMode); !st && dir_failure_matters) return st;
  return ReplaceFile(path, data, kSecretFileMode);
}

}  // namespace

std::string OrvelDir() {
  auto home = platform::HomeDir();
  if (!home) return ".orvel";
  return OrvelDirUnder(*home);
}

std::string OrvelDirUnder(const std::string& home) { return join(home, ".orvel"); }
std::string RemoteConfigPathUnder(const std::string& home) {
  return join(OrvelDirUnder(home), "remote.json");
}

std::string ConfigPath() { return inOrvelDir("config.json"); }
std::string RemoteConfigPath() { return inOrvelDir("remote.json"); }
std::string BrowserConfigPath() { return inOrvelDir("browser.json"); }
std::string PidPath() { return inOrvelDir("orvel.pid"); }
std::string LogPath() { return inOrvelDir("daemon.log"); }
std::string HostKeyPath() { return inOrvelDir("host_key"); }
std::string ServiceBackendPath() { return inOrvelDir("service.backend"); }

std::string EncodeCliConfig(const CliConfig& config) {
  bj::object o;
  o["apiUrl"] = config.api_url;
  o["apiKey"] = config.api_key;
  return encode(o);
}

std::string EncodeRemoteConfig(const RemoteConfig& config) {
  bj::object o;
  o["relayUrl"] = config.relay_url;
  o["remoteId"] = config.remote_id;
  o["secret"] = config.secret;
  o["workspace"] = config.workspace;
  if (config.paused) o["paused"] = true;
  return encode(o);
}

std::string EncodeBrowserConfig(const BrowserConfig& config) {
  bj::object o;
  o["token"] = config.token;
  if (!config.extension_id.empty()) o["extensionId"] = config.extension_id;
  if (!config.connected_at.empty()) o["connectedAt"] = config.connected_at;
  return encode(o);
}

Result<CliConfig> LoadCliConfig() {
  CliConfig config{.api_url = endpoints::DefaultApiUrl()};
  auto data = ReadFile(ConfigPath());
  if (!data) {
    if (data.error().IsNotFound()) return config;
    return Fail(data.error());
  }
  auto object = json::ParseObject(*data, "state.CLIConfig");
  if (!object) return Fail(object.error());
  json::FieldReader r(*object);
  if (auto st = r.String("apiUrl", config.api_url); !st) return Fail(st.error());
  if (auto st = r.String("apiKey", config.api_key); !st) return Fail(st.error());
  if (config.api_url.empty()) config.api_url = endpoints::DefaultApiUrl();
  return config;
}

Status SaveCliConfig(const CliConfig& config) {
  return save(ConfigPath(), EncodeCliConfig(config), false);
}

Result<RemoteConfig> LoadRemoteConfig() {
  auto data = ReadFile(RemoteConfigPath());
  if (!data) return Fail(data.error());
  auto object = json::ParseObject(*data, "state.RemoteConfig");
  if (!object) return Fail(object.error());
  RemoteConfig config;
  json::FieldReader r(*object);
  for (auto [key, field] : {std::pair{"relayUrl", &config.relay_url},
                            {"remoteId", &config.remote_id},
                            {"secret", &config.secret},
                            {"workspace", &config.workspace}}) {
    if (auto st = r.String(key, *field); !st) return Fail(st.error());
  }
  if (auto st = r.Bool("paused", config.paused); !st) return Fail(st.error());
  return config;
}

Status SaveRemoteConfig(const RemoteConfig& config) {
  return save(RemoteConfigPath(), EncodeRemoteConfig(config), false);
}

Result<std::optional<BrowserConfig>> LoadBrowserConfig() {
  auto data = ReadFile(BrowserConfigPath());
  if (!data) {
    if (data.error().IsNotFound()) return std::nullopt;
    return Fail(data.error());
  }
  auto object = json::ParseObject(*data, "state.BrowserConfig");
  if (!object) return Fail(object.error());
  BrowserConfig config;
  json::FieldReader r(*object);
  for (auto [key, field] : {std::pair{"token", &config.token},
                            {"extensionId", &config.extension_id},
                            {"connectedAt", &config.connected_at}}) {
    if (auto st = r.String(key, *field); !st) return Fail(st.error());
  }
  return config;
}

Status SaveBrowserConfig(const BrowserConfig& config) {
  return save(BrowserConfigPath(), EncodeBrowserConfig(config), true);
}

Status WritePid(int pid) {
  (void)MakeDirs(OrvelDir(), kStateDirMode);
  return ReplaceFile(PidPath(), std::to_string(pid), kPIDFileMode);
}

Result<int> ReadPid() {
  auto data = ReadFile(PidPath());
  if (!data) return Fail(data.error());
  std::string_view text = *data;
  while (!text.empty() &&
         std::string_view(" \t\r\v\f").find(text.front()) != std::string_view::npos) {
    text.remove_prefix(1);
  }
  if (text.empty()) return Fail(Error("unexpected EOF"));
  if (text.front() == '\n') return Fail(Error("unexpected newline"));

  size_t i = 0;
  const bool negative = text[0] == '-';
  if (text[0] == '+' || text[0] == '-') ++i;
  const size_t first_digit = i;
  long long value = 0;
  bool overflow = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > std::numeric_limits<int>::max() + (negative ? 1LL : 0LL)) {
      overflow = true;
      value = 0;
    }
  }
  if (i == first_digit) return Fail(Error("expected integer"));
  if (overflow) return Fail(Errorf("integer overflow on token {}", text.substr(0, i)));
  return static_cast<int>(negative ? -value : value);
}

void RemovePid() { (void)platform::RemoveFile(PidPath()); }

}  // namespace orvel::state
