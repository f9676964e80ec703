// The browser tools (forwarded to the extension), the pairing token and the `orvel browser`
// commands.
// Thread safety: the executors may run from many request tasks at once; the functions are for
// one command or the connect body.
#pragma once

#include <array>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "browser/server.h"
#include "core/result.h"
#include "tools/registry.h"

namespace orvel::browser {

// In registration order: the read tools, then the action tools.
inline constexpr std::array<std::string_view, 15> kToolNames = {
    "browser_navigate",    "browser_read",     "browser_screenshot", "browser_extract",
    "browser_tabs_list",   "browser_wait",     "browser_click",      "browser_fill",
    "browser_press_key",   "browser_scroll",   "browser_back",       "browser_forward",
    "browser_tabs_switch", "browser_tabs_new", "browser_tabs_close"};

// Passes a call's arguments unchanged to the extension as "tools/call" and returns its result.
class ForwardingExecutor : public tools::ToolExecutor {
 public:
  ForwardingExecutor(std::string name, std::shared_ptr<Server> server)
      : name_(std::move(name)), server_(std::move(server)) {}
  Result<std::string> Execute(const Context& ctx, std::string_view raw_args) override;
  std::string Name() const override { return name_; }
  std::string RequiredCapability() const override { return "browser"; }

 private:
  std::string name_;
  std::shared_ptr<Server> server_;
};

void RegisterBrowserTools(tools::ToolRegistry& registry, const std::shared_ptr<Server>& server);

// 64 lower-case hex digits from 32 random bytes. Errors: "generate token: %w".
Result<std::string> NewToken();

// The token stored in browser.json, or a new one saved there when there is none.
// Errors: "read browser config: %w", "generate token: %w", "save browser config: %w".
Result<std::string> LoadOrCreateBrowserToken();

// The token browser.json holds now, or empty when it cannot be read.
std::string StoredToken();

// ORVEL_BROWSER_PORT, else BROWSER_PORT, whichever parses as a decimal integer; else 7317.
int BrowserPort();

// `orvel browser`: the token (created when missing), whether the daemon listens, and the
// endpoint.
Status RunBrowserStatus(std::ostream& out);

// `orvel browser pair`: a new token in browser.json, other members kept.
Status RunBrowserPair(std::ostream& out);

}  // namespace orvel::browser
