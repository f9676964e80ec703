// The sign-in commands under `orvel auth`: login with a key or through the browser, logout and
// whoami. They read and write config.json (state/state.h) and check keys against the backend
// (api/client.h).
// Thread safety: each function runs on the calling thread (the browser sign-in starts its
// callback server's thread and ends it before it returns).
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "core/result.h"
#include "state/state.h"

namespace orvel::cli {

using namespace std::chrono_literals;

// Checks the key's prefix, verifies it with GET /remotes, stores it and says so.
Status LoginWithKey(state::CliConfig config, std::string_view key, std::ostream& out);

struct BrowserLoginOptions {
  // How long to wait for the browser to call back.
  std::chrono::milliseconds timeout = 300s;
  // Opens the sign-in page; a failure makes the command print the address instead.
  std::function<Status(const std::string& url)> open_url;  // empty: OpenInBrowser
};

// Waits for the service's sign-in page to call back on a loopback port with a new key, then
// verifies and stores it.
Status LoginWithBrowser(state::CliConfig config, std::ostream& out,
                        const BrowserLoginOptions& options = {});

// The browser opener of this machine. Without a desktop session (platform::HasDesktopSession)
// it refuses, so that a text browser never takes over the terminal.
Status OpenInBrowser(const std::string& url);

// `orvel auth login [--api-key KEY]`.
Status Login(const std::string& api_key, std::ostream& out);
// `orvel auth logout`: empties the stored key, keeping the API URL.
Status Logout(std::ostream& out);
// `orvel auth whoami`.
Status Whoami(std::ostream& out);

}  // namespace orvel::cli
