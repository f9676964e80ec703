// The tunnel front: a browser (or curl) reaches a web server on a remote's local port at
// "<tunnel>--<remote id>.<tunnel domain>", an origin of its own apart from the dashboard, so
// the app's root-relative links and cookies work as on its own machine. Each request becomes a
// "tunnel/http-request" call over the remote's relay link, and the daemon's answer (base64
// body) becomes the HTTP response.
//
// Only the remote's account gets through: with an API key ("X-API-Key" or "Authorization:
// Bearer"), or with the cookie of a tunnel session, which only the dashboard can start: its
// /tunnels/open page mints a one-time code bound to the account and the tunnel's host and
// redirects there; the tunnel host trades the code for a host-only cookie. The dashboard's
// cookie means nothing here and the tunnel cookie nothing to the dashboard; neither, nor the
// key, is passed on to the app. Codes and sessions live in memory: after a restart a browser
// goes through the dashboard again.
//
// Also the REST routes /api/remotes/<id>/tunnels[/<name>] (list, start, stop on the daemon).
// Thread safety: every method may run on any thread. Handle, HandleRest, OpenFromDashboard and
// Authenticate run store statements (the server calls them on its database thread); answers
// that wait for the remote are delivered from the hub's threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/logger.h"
#include "core/result.h"
#include "relayserver/http.h"
#include "relayserver/hub.h"
#include "relayserver/store.h"
#include "relayserver/web.h"

namespace orvel::relayserver {

struct TunnelFrontOptions {
  // Tunnel hosts are "<tunnel>--<remote id>.<domain>"; *.localhost resolves to loopback in
  // browsers and curl, which suits a relay on one machine.
  std::string domain = "localhost";
  // The dashboard's public URL without a trailing "/"; tunnel URLs take its scheme and port.
  std::string public_url;
  std::size_t max_body = 32u << 20;
  // The daemon gives up on the local server after 30 s; this only catches a lost answer.
  std::chrono::milliseconds call_timeout = std::chrono::seconds(40);
  WebClock clock = [] { return std::chrono::system_clock::now(); };
};

inline constexpr std::string_view kTunnelCookie = "orvel_tunnel";
// The path on a tunnel host that trades a one-time code for the session cookie.
inline constexpr std::string_view kTunnelSessionPath = "/__orvel/session";
inline constexpr std::chrono::seconds kTunnelCodeLifetime{60};
inline constexpr std::chrono::hours kTunnelSessionLifetime{12};

// A host name that names a tunnel, lower case and without the port.
struct TunnelHost {
  std::string tunnel;
  std::string remote_id;
  std::string host;
};

// The tunnel and remote a Host header names under the domain; absent for any other host.
std::optional<TunnelHost> ParseTunnelHost(std::string_view host_header, std::string_view domain);

// The request headers passed to the daemon: hop-by-hop fields (Connection and the fields it
// names, Keep-Alive, TE, Trailer, Transfer-Encoding, Upgrade, Proxy-*), Host and
// Content-Length (the daemon sets both), the relay's key (X-API-Key, a Bearer orvel_ key) and
// the relay's cookies are left out; repeated fields are joined (Cookie with "; ").
std::vector<std::pair<std::string, std::string>> ForwardedHeaders(const HttpRequest& req);

// One Set-Cookie value per cookie from the daemon's joined "a=1, b=2" (commas inside Expires
// dates stay).
std::vector<std::string> SplitSetCookie(std::string_view joined);

// The HTTP answer for a "tunnel/http-request" result; head: the request was HEAD.
Result<HttpResponse> TunnelResponse(std::string_view result, bool head);

class TunnelFront {
 public:
  TunnelFront(Store& store, Hub& hub, std::shared_ptr<Logger> log, TunnelFrontOptions options);

  // Whether the request's Host names a tunnel: then it is the front's, whatever its path.
  bool Owns(const HttpRequest& req) const { return OwnsHost(req.Header("host")); }
  bool OwnsHost(std::string_view host_header) const;
  // The account a tunnel request's credentials name, from its headers only (the server asks
  // before reading a large body); absent without valid ones.
  Result<std::optional<Account>> Authenticate(const HttpRequest& req);
  // done runs exactly once, possibly on another thread and possibly before Handle returns.
  void Handle(const HttpRequest& req, std::function<void(HttpResponse)> done);

  // Whether path (below "/api") is "/remotes/<id>/tunnels" or below it.
  static bool IsRestPath(std::string_view path);
  void HandleRest(const HttpRequest& req, std::string_view path,
                  std::function<void(HttpResponse)> done);

  // The dashboard's page (below the public base path) that opens a tunnel in the browser.
  static bool IsDashboardPath(std::string_view path) { return path == "/tunnels/open"; }
  HttpResponse OpenFromDashboard(const HttpRequest& req);

  // The tunnel's URL, e.g. http://web--<remote id>.localhost:8780.
  std::string Url(std::string_view tunnel, std::string_view remote_id) const;

 private:
  struct Grant {
    std::string account_id;
    std::string host;
    std::string next;  // codes only: where the browser goes after the trade
    std::chrono::system_clock::time_point expires;
  };

  std::optional<Account> sessionAccount(const HttpRequest& req, const TunnelHost& target);
  HttpResponse tradeCode(const HttpRequest& req, const TunnelHost& target);
  void forward(const HttpRequest& req, const TunnelHost& target,
               std::function<void(HttpResponse)> done);
  // The remote when it is the account's; absent otherwise (or on a store failure: *failed).
  std::optional<RemoteRecord> ownRemote(const Account& account, std::string_view remote_id,
                                        bool& failed);
  // Keeps grant under the digest of a new random token and returns the token.
  Result<std::string> remember(std::map<std::string, Grant>& table, Grant grant);

  Store& store_;
  Hub& hub_;
  std::shared_ptr<Logger> log_;
  const TunnelFrontOptions options_;
  std::string scheme_;   // of the public URL
  std::string port_;     // ":<port>" of the public URL, empty when it has none
  bool secure_ = false;  // the public URL is https

  std::mutex mu_;
  std::map<std::string, Grant> codes_;     // by digest of the code; guarded by mu_
  std::map<std::string, Grant> sessions_;  // by digest of the cookie; guarded by mu_
};

}  // namespace orvel::relayserver
