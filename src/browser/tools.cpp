#include "browser/tools.h"

#include <openssl/rand.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "console/console.h"
#include "platform/socket.h"
#include "state/state.h"

namespace orvel::browser {

namespace {

constexpr auto kProbeLimit = std::chrono::milliseconds(500);

std::optional<int> envPort(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  int value = 0;
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

Result<std::string> ForwardingExecutor::Execute(const Context& ctx, std::string_view raw_args) {
  boost::json::object params;
  if (raw_args.empty()) {
    params["arguments"] = nullptr;
  } else {
    boost::system::error_code ec;
    auto args = boost::json::parse(raw_args, ec);
    if (ec) return Fail(Wrap("marshal forward params", Error(ec.message())));
    params["arguments"] = std::move(args);
  }
  params["name"] = name_;
  auto result = server_->SendRequest(ctx, "tools/call", boost::json::serialize(params));
  if (!result) return Fail(Error(result.error().message()));
  if (result->empty()) return Failf("browser extension returned an empty result");
  return result;
}

void RegisterBrowserTools(tools::ToolRegistry& registry, const std::shared_ptr<Server>& server) {
  for (auto name : kToolNames) {
    registry.Register(std::make_shared<ForwardingExecutor>(std::string(name), server));
  }
}

Result<std::string> NewToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return Fail(Wrap("generate token", Error("random source failed")));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(64);
  for (unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 0xf]);
  }
  return token;
}

Result<std::string> LoadOrCreateBrowserToken() {
  auto loaded = state::LoadBrowserConfig();
  if (!loaded) return Fail(Wrap("read browser config", loaded.error()));
  if (*loaded && !(*loaded)->token.empty()) return (*loaded)->token;
  auto token = NewToken();
  if (!token) return Fail(token.error());
  if (auto st = state::SaveBrowserConfig({.token = *token}); !st) {
    return Fail(Wrap("save browser config", st.error()));
  }
  return token;
}

std::string StoredToken() {
  auto loaded = state::LoadBrowserConfig();
  if (!loaded || !*loaded) return {};
  return (*loaded)->token;
}

int BrowserPort() {
  if (auto p = envPort("ORVEL_BROWSER_PORT")) return *p;
  if (auto p = envPort("BROWSER_PORT")) return *p;
  return config::kDefaultBrowserPort;
}

Status RunBrowserStatus(std::ostream& out) {
  auto token = LoadOrCreateBrowserToken();
  if (!token) return Fail(token.error());
  const int port = BrowserPort();
  bool listening = false;
  std::string extension_id;
  if (auto sock = platform::DialTcp("127.0.0.1", port, kProbeLimit); sock) {
    listening = true;
    if (auto loaded = state::LoadBrowserConfig(); loaded && *loaded) {
      extension_id = (*loaded)->extension_id;
    }
  }
  using console::kIndent;
  out << kIndent << console::Cyan("Orvel Browse — browser extension server") << "\n";
  if (listening) {
    out << "  Status:        " << console::Green("daemon listening") << "\n";
    if (!extension_id.empty()) out << "  Extension ID:  " << extension_id << "\n";
  } else {
    out << "  Status:        "
        << console::Yellow("daemon not listening (is orvel connect running?)") << "\n";
  }
  out << "  Endpoint:      ws://127.0.0.1:" << port << "\n";
  out << "  Pairing token: " << *token << "\n";
  out << "\n" << kIndent << "Paste the pairing token into the Orvel extension popup to connect.\n";
  return Ok();
}

Status RunBrowserPair(std::ostream& out) {
  auto token = NewToken();
  if (!token) return Fail(token.error());
  state::BrowserConfig record;
  if (auto loaded = state::LoadBrowserConfig(); loaded && *loaded) record = **loaded;
  record.token = *token;
  if (auto st = state::SaveBrowserConfig(record); !st) {
    return Fail(Wrap("save browser config", st.error()));
  }
  using console::kIndent;
  out << kIndent << console::Cyan("New pairing token:") << "\n";
  out << "  " << *token << "\n";
  out << "\n"
      << kIndent << "Paste it into the Orvel extension popup. The previous token is now invalid.\n";
  return Ok();
}

}  // namespace orvel::browser
