#include "config/config.h"

#include <boost/json/object.hpp>

#include <cstdlib>
#include <limits>

#include "core/json.h"
#include "core/text.h"
#include "platform/paths.h"
#include "state/files.h"
#include "state/state.h"

namespace orvel::config {
namespace {

// A decimal integer with an optional sign, within [min, max]; errors name the text the way an
// integer parser reports it: `parsing "10MB": invalid syntax`.
Result<std::int64_t> parseInteger(std::string_view text, std::int64_t min, std::int64_t max) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Failf("parsing {}: invalid syntax", Quote(text));
  // Accumulate the magnitude unsigned so that the minimum of the range fits.
  const std::uint64_t limit =
      negative ? static_cast<std::uint64_t>(-(min + 1)) + 1 : static_cast<std::uint64_t>(max);
  std::uint64_t magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Failf("parsing {}: invalid syntax", Quote(text));
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (limit - d) / 10) return Failf("parsing {}: value out of range", Quote(text));
    magnitude = magnitude * 10 + d;
  }
  if (!negative) return static_cast<std::int64_t>(magnitude);
  return magnitude == 0 ? 0 : -static_cast<std::int64_t>(magnitude - 1) - 1;
}

// The ORVEL_-prefixed variable, or the unprefixed one when that is empty or unset.
std::string lookup(const Environment& env, const std::string& name) {
  std::string value = env.getenv("ORVEL_" + name);
  if (value.empty()) value = env.getenv(name);
  return value;
}

// An empty base takes the default; a trailing "/" would double the one the paths start with.
void normalizeGithubRawUrl(Config& config) {
  if (config.github_raw_url.empty()) config.github_raw_url = kDefaultGithubRawUrl;
  while (config.github_raw_url.ends_with('/')) config.github_raw_url.pop_back();
}

Status fillWorkspace(const Environment& env, Config& config) {
  if (!config.workspace.empty()) return Ok();
  auto cwd = env.working_dir();
  if (!cwd) return Fail(Wrap("resolve workspace", cwd.error()));
  config.workspace = std::move(*cwd);
  return Ok();
}

Status decode(std::string_view text, Config& config) {
  auto object = json::ParseObject(text, "config.Config");
  if (!object) return Fail(object.error());
  json::FieldReader r(*object);
  for (auto [key, field] : {std::pair{"relayUrl", &config.relay_url},
                            {"remoteId", &config.remote_id},
                            {"secret", &config.secret},
                            {"workspace", &config.workspace},
                            {"browserToken", &config.browser_token},
                            {"githubRawUrl", &config.github_raw_url}}) {
    if (auto st = r.String(key, *field); !st) return st;
  }
  if (auto st = r.StringList("blocklist", config.blocklist); !st) return st;
  if (auto st = r.Int64("maxFileSize", config.max_file_size); !st) return st;
  if (auto st = r.Int("browserPort", config.browser_port); !st) return st;
  return r.StringList("browserExtensionIds", config.browser_extension_ids);
}

}  // namespace

Environment ProcessEnvironment() {
  return {
      .getenv =
          [](const std::string& name) {
            const char* value = std::getenv(name.c_str());
            return std::string(value != nullptr ? value : "");
          },
      .home_dir = platform::HomeDir,
      .working_dir = platform::WorkingDir,
  };
}

std::vector<std::string> SplitList(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::vector<std::string> items;
  while (true) {
    const size_t comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    const size_t first = piece.find_first_not_of(kSpace);
    if (first != std::string_view::npos) {
      piece = piece.substr(first, piece.find_last_not_of(kSpace) - first + 1);
      items.emplace_back(piece);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return items;
}

bool HasEnvConfig(const Environment& env) {
  for (const char* name : {"ORVEL_RELAY_URL", "RELAY_URL", "ORVEL_REMOTE_ID", "REMOTE_ID"}) {
    if (!env.getenv(name).empty()) return true;
  }
  return false;
}

Result<Config> LoadFromEnv(const Environment& env) {
  Config config;
  config.relay_url = lookup(env, "RELAY_URL");
  config.remote_id = lookup(env, "REMOTE_ID");
  config.secret = lookup(env, "SECRET");
  config.workspace = lookup(env, "WORKSPACE");

  if (std::string size = lookup(env, "MAX_FILE_SIZE"); !size.empty()) {
    auto parsed = parseInteger(size, std::numeric_limits<std::int64_t>::min(),
                               std::numeric_limits<std::int64_t>::max());
    if (!parsed) return Fail(Wrap("parse max file size", parsed.error()));
    config.max_file_size = *parsed;
  }
  if (std::string list = lookup(env, "BLOCKLIST"); !list.empty()) {
    config.blocklist = SplitList(list);
  }
  if (std::string port = lookup(env, "BROWSER_PORT"); !port.empty()) {
    auto parsed =
        parseInteger(port, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    if (!parsed) return Fail(Wrap("parse browser port", parsed.error()));
    config.browser_port = static_cast<int>(*parsed);
  }
  config.browser_token = lookup(env, "BROWSER_TOKEN");
  if (std::string ids = lookup(env, "BROWSER_EXTENSION_IDS"); !ids.empty()) {
    config.browser_extension_ids = SplitList(ids);
  }
  config.github_raw_url = lookup(env, "GITHUB_RAW_URL");
  normalizeGithubRawUrl(config);
  if (auto st = fillWorkspace(env, config); !st) return Fail(st.error());
  return config;
}

Result<Config> LoadFromFile(const Environment& env) {
  auto home = env.home_dir();
  if (!home) return Fail(Wrap("resolve home directory", home.error()));
  const std::string path = state::RemoteConfigPathUnder(*home);

  auto data = state::ReadFile(path);
  if (!data) return Fail(Wrap(fmt::format("read config {}", path), data.error()));
  Config config;
  if (auto st = decode(*data, config); !st) return Fail(Wrap("parse config", st.error()));
  if (config.max_file_size == 0) config.max_file_size = kDefaultMaxFileSize;
  if (config.browser_port == 0) config.browser_port = kDefaultBrowserPort;
  normalizeGithubRawUrl(config);
  if (auto st = fillWorkspace(env, config); !st) return Fail(st.error());
  return config;
}

Result<Config> Load(const Environment& env) {
  return HasEnvConfig(env) ? LoadFromEnv(env) : LoadFromFile(env);
}

Result<Config> Load() { return Load(ProcessEnvironment()); }

}  // namespace orvel::config
