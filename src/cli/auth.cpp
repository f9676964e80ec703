#include "cli/auth.h"

#include <openssl/rand.h>

#include "api/client.h"
#include "cli/callback_server.h"
#include "console/console.h"
#include "endpoints/endpoints.h"
#include "platform/open_url.h"

namespace orvel::cli {
namespace {

constexpr std::string_view kKeyPrefix = "orvel_";

Status verifyKey(const state::CliConfig& config, const std::string& key) {
  auto remotes = api::Client(config.api_url, key).Get("/remotes");
  if (!remotes) return Fail(Wrap("API key verification failed", remotes.error()));
  return Ok();
}

Result<std::string> makeState() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return Fail(Wrap("failed to generate state", Error("no secure random bytes")));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

}  // namespace

Status OpenInBrowser(const std::string& url) {
  if (!platform::HasDesktopSession()) return Failf("no desktop session to open a browser in");
  return platform::OpenUrl(url);
}

Status LoginWithKey(state::CliConfig config, std::string_view key, std::ostream& out) {
  if (!key.starts_with(kKeyPrefix)) {
    return Failf("invalid API key (should start with 'orvel_')");
  }
  if (auto st = verifyKey(config, std::string(key)); !st) return st;
  config.api_key = std::string(key);
  if (auto st = state::SaveCliConfig(config); !st) return st;
  out << console::kIndent << console::Green("✓ Authenticated successfully!") << "\n";
  return Ok();
}

Status LoginWithBrowser(state::CliConfig config, std::ostream& out,
                        const BrowserLoginOptions& options) {
  auto state_value = makeState();
  if (!state_value) return Fail(state_value.error());
  auto server = CallbackServer::Start(*state_value);
  if (!server) return Fail(Wrap("failed to start callback server", server.error()));

  const std::string url =
      fmt::format("{}/auth/cli-callback?port={}&state={}",
                  endpoints::DeriveDashboardUrl(config.api_url), (*server)->Port(), *state_value);
  out << "\n" << console::kIndent << console::Bold("Opening browser to sign in...") << "\n\n";
  out.flush();
  const auto& open = options.open_url ? options.open_url : OpenInBrowser;
  if (!open(url)) {
    out << console::kIndent << console::Yellow("Could not open browser automatically.") << "\n"
        << console::kIndent << "Open this URL manually:\n\n"
        << console::kIndent << console::Cyan(url) << "\n\n";
  }
  out << console::kIndent << console::Faint("Waiting for authentication (5 min timeout)...")
      << "\n";
  out.flush();

  auto key = (*server)->WaitForKey(options.timeout);
  (*server)->Close();
  if (!key) {
    if (key.error().kind() == kCallbackTimeout) {
      return Failf("login timed out — try again or use: orvel auth login --api-key <key>");
    }
    return Fail(Wrap("callback server error", key.error()));
  }
  if (auto st = verifyKey(config, *key); !st) return st;
  config.api_key = *key;
  if (auto st = state::SaveCliConfig(config); !st) return st;
  out << "\n" << console::kIndent << console::Green("✓ Authenticated successfully!") << "\n\n";
  return Ok();
}

Status Login(const std::string& api_key, std::ostream& out) {
  auto config = state::LoadCliConfig();
  if (!config) return Fail(config.error());
  if (!api_key.empty()) return LoginWithKey(std::move(*config), api_key, out);
  return LoginWithBrowser(std::move(*config), out);
}

Status Logout(std::ostream& out) {
  auto config = state::LoadCliConfig();
  if (!config) return Fail(config.error());
  config->api_key.clear();
  // A failed save leaves the key on disk: saying "logged out" then would be false.
  if (auto st = state::SaveCliConfig(*config); !st) return st;
  out << console::kIndent << console::Green("✓ Logged out") << "\n";
  return Ok();
}

Status Whoami(std::ostream& out) {
  auto config = state::LoadCliConfig();
  if (!config) return Fail(config.error());
  if (config->api_key.empty()) {
    out << console::kIndent << console::Yellow("Not authenticated. Run: orvel auth login") << "\n";
    return Ok();
  }
  const std::string shown =
      config->api_key.substr(0, std::min<std::size_t>(14, config->api_key.size()));
  out << "\n"
      << console::kIndent << console::Bold("Authentication") << "\n\n"
      << console::kIndent << console::Cyan("API Key:") << " " << shown << "...\n"
      << console::kIndent << console::Cyan("API URL:") << " " << config->api_url << "\n\n";
  return Ok();
}

}  // namespace orvel::cli
