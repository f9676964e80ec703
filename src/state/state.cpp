#include "state/state.h"

#include <boost/json/object.hpp>

#include <limits>

#include "core/json.h"
#include "endpoints/endpoints.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "state/files.h"

namespace orvel::state {
namespace {

namespace bj = boost::json;

constexpr platform::FileMode kSecretFileMode = 0600;
constexpr platform::FileMode kPIDFileMode = 0644;

std::string inOrvelDir(std::string_view name) {
  std::string path = OrvelDir();
  path.push_back('/');
  path.append(name);
  return path;
}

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
  std::string dir = *home;
  if (dir.back() != '/') dir.push_back('/');
  return dir + ".orvel";
}

std::string ConfigPath() { return inOrvelDir("config.json"); }
std::string RemoteConfigPath() { return inOrvelDir("remote.json"); }
std::string BrowserConfigPath() { return inOrvelDir("browser.json"); }
std::string PIDPath() { return inOrvelDir("orvel.pid"); }
std::string LogPath() { return inOrvelDir("daemon.log"); }
std::string HostKeyPath() { return inOrvelDir("host_key"); }
std::string ServiceBackendPath() { return inOrvelDir("service.backend"); }

std::string EncodeCLIConfig(const CLIConfig& config) {
  bj::object o;
  o["apiUrl"] = config.APIURL;
  o["apiKey"] = config.APIKey;
  return encode(o);
}

std::string EncodeRemoteConfig(const RemoteConfig& config) {
  bj::object o;
  o["relayUrl"] = config.RelayURL;
  o["remoteId"] = config.RemoteID;
  o["secret"] = config.Secret;
  o["workspace"] = config.Workspace;
  if (config.Paused) o["paused"] = true;
  return encode(o);
}

std::string EncodeBrowserConfig(const BrowserConfig& config) {
  bj::object o;
  o["token"] = config.Token;
  if (!config.ExtensionID.empty()) o["extensionId"] = config.ExtensionID;
  if (!config.ConnectedAt.empty()) o["connectedAt"] = config.ConnectedAt;
  return encode(o);
}

Result<CLIConfig> LoadCLIConfig() {
  CLIConfig config{.APIURL = endpoints::DefaultAPIURL()};
  auto data = ReadFile(ConfigPath());
  if (!data) {
    if (data.error().IsNotFound()) return config;
    return Fail(data.error());
  }
  auto object = json::ParseObject(*data, "state.CLIConfig");
  if (!object) return Fail(object.error());
  json::FieldReader r(*object);
  if (auto st = r.String("apiUrl", config.APIURL); !st) return Fail(st.error());
  if (auto st = r.String("apiKey", config.APIKey); !st) return Fail(st.error());
  if (config.APIURL.empty()) config.APIURL = endpoints::DefaultAPIURL();
  return config;
}

Status SaveCLIConfig(const CLIConfig& config) {
  return save(ConfigPath(), EncodeCLIConfig(config), false);
}

Result<RemoteConfig> LoadRemoteConfig() {
  auto data = ReadFile(RemoteConfigPath());
  if (!data) return Fail(data.error());
  auto object = json::ParseObject(*data, "state.RemoteConfig");
  if (!object) return Fail(object.error());
  RemoteConfig config;
  json::FieldReader r(*object);
  for (auto [key, field] : {std::pair{"relayUrl", &config.RelayURL},
                            {"remoteId", &config.RemoteID},
                            {"secret", &config.Secret},
                            {"workspace", &config.Workspace}}) {
    if (auto st = r.String(key, *field); !st) return Fail(st.error());
  }
  if (auto st = r.Bool("paused", config.Paused); !st) return Fail(st.error());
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
  for (auto [key, field] : {std::pair{"token", &config.Token},
                            {"extensionId", &config.ExtensionID},
                            {"connectedAt", &config.ConnectedAt}}) {
    if (auto st = r.String(key, *field); !st) return Fail(st.error());
  }
  return config;
}

Status SaveBrowserConfig(const BrowserConfig& config) {
  return save(BrowserConfigPath(), EncodeBrowserConfig(config), true);
}

Status WritePID(int pid) {
  (void)MakeDirs(OrvelDir(), kStateDirMode);
  return ReplaceFile(PIDPath(), std::to_string(pid), kPIDFileMode);
}

Result<int> ReadPID() {
  auto data = ReadFile(PIDPath());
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

void RemovePID() { (void)platform::RemoveFile(PIDPath()); }

}  // namespace orvel::state
