// The daemon's settings, read once when `orvel connect` starts.
//
// Two sources, never mixed: the environment (ORVEL_-prefixed variables, each falling back to the
// unprefixed name) when any identifying variable is set, otherwise remote.json in the state
// directory under the home directory.
// Thread safety: free functions without shared state; the process environment must not be
// modified while Load runs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace orvel::config {

inline constexpr std::int64_t kDefaultMaxFileSize = 10485760;  // 10 MiB
inline constexpr int kDefaultBrowserPort = 7317;
inline constexpr const char* kDefaultGithubRawUrl = "https://raw.githubusercontent.com";

struct Config {
  std::string relay_url;  // "relayUrl"; required by connect
  std::string remote_id;  // "remoteId"; required by connect
  std::string secret;     // "secret"; the relay bearer secret
  std::string workspace;  // "workspace"; the current directory when empty; may be relative
  std::vector<std::string> blocklist;                // "blocklist"; empty means the default list
  std::int64_t max_file_size = kDefaultMaxFileSize;  // "maxFileSize"; bytes
  int browser_port = kDefaultBrowserPort;            // "browserPort"
  std::string browser_token;                         // "browserToken"; empty: the stored token
  std::vector<std::string> browser_extension_ids;    // "browserExtensionIds"
  // "githubRawUrl": base of GitHub's raw-file service (skill imports), without a trailing "/".
  std::string github_raw_url = kDefaultGithubRawUrl;
};

// What Load consults; tests replace the members instead of touching the process.
struct Environment {
  std::function<std::string(const std::string& name)> getenv;  // "" when unset
  std::function<Result<std::string>()> home_dir;
  std::function<Result<std::string>()> working_dir;
};

// The real environment, home directory and working directory of this process.
Environment ProcessEnvironment();

// The daemon's configuration from the environment or from remote.json. Every failure returns
// an error and no configuration; a missing remote.json in file mode is one.
Result<Config> Load();
Result<Config> Load(const Environment& env);

// Whether any of ORVEL_RELAY_URL, RELAY_URL, ORVEL_REMOTE_ID, REMOTE_ID is non-empty.
bool HasEnvConfig(const Environment& env);
// Environment mode. Errors: "parse max file size: %w", "parse browser port: %w",
// "resolve workspace: %w".
Result<Config> LoadFromEnv(const Environment& env);
// File mode. Errors: "resolve home directory: %w", "read config %s: %w", "parse config: %w",
// "resolve workspace: %w". A "maxFileSize" or "browserPort" of 0 takes the default.
Result<Config> LoadFromFile(const Environment& env);

// Splits at every ",", trims white space from each piece and drops empty pieces, in order.
std::vector<std::string> SplitList(std::string_view text);

}  // namespace orvel::config
