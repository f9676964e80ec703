#include "relayserver/tunnel_front.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <utility>

#include "core/base64.h"
#include "core/json.h"
#include "jsonrpc/jsonrpc.h"
#include "relayserver/crypto.h"
#include "relayserver/web_text.h"

namespace orvel::relayserver {
namespace {

namespace bj = boost::json;

constexpr std::chrono::seconds kRestCallTimeout{30};
// Codes and sessions kept at most; past it the ones closest to expiry go first.
constexpr std::size_t kMaxGrants = 10000;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isLabel(std::string_view s) {
  if (s.empty() || s.front() == '-' || s.back() == '-') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool isToken(std::string_view s) {
  constexpr std::string_view kSeparators = "\"(),/:;<=>?@[\\]{}";
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
    return c > 0x20 && c < 0x7f && kSeparators.find(c) == std::string_view::npos;
  });
}

bool safeValue(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = c;
    if (c >= 0x80) {
      if ((c >> 5) == 0x6) {
        n = 1, cp = c & 0x1f;
      } else if ((c >> 4) == 0xe) {
        n = 2, cp = c & 0x0f;
      } else if ((c >> 3) == 0x1e) {
        n = 3, cp = c & 0x07;
      } else {
        return false;
      }
    }
    if (s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// Fields that belong to one connection and never cross the hop, in either direction.
bool hopByHop(std::string_view lower_name, const std::vector<std::string>& named) {
  static constexpr std::string_view kFields[] = {"connection", "keep-alive",        "te",
                                                 "trailer",    "transfer-encoding", "upgrade"};
  for (auto f : kFields) {
    if (lower_name == f) return true;
  }
  if (lower_name.starts_with("proxy-")) return true;
  return std::find(named.begin(), named.end(), lower_name) != named.end();
}

// The lower-case field names a Connection header lists.
std::vector<std::string> connectionNamed(std::string_view value) {
  std::vector<std::string> out;
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view item = trim(value.substr(0, comma));
    if (!item.empty()) out.push_back(lowered(item));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
  }
  return out;
}

bool relayCookieName(std::string_view name) {
  return name == kTunnelCookie || name == kSessionCookie;
}

// The Cookie header without the relay's own cookies.
std::string withoutRelayCookies(std::string_view header) {
  std::string out;
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view pair = trim(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    if (pair.empty() || relayCookieName(trim(pair.substr(0, pair.find('='))))) continue;
    if (!out.empty()) out += "; ";
    out += pair;
  }
  return out;
}

std::string apiKey(const HttpRequest& req) {
  std::string_view key = req.Header("x-api-key");
  if (key.empty()) key = BearerToken(req.Header("authorization"));
  return std::string(key);
}

HttpResponse status(int code) {
  HttpResponse r;
  r.status = code;
  r.content_type.clear();
  return r;
}

HttpResponse redirect(std::string location) {
  HttpResponse r = status(303);
  r.headers.emplace_back("Location", std::move(location));
  // The code in the URL must not travel on to the app or anywhere else.
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  return r;
}

HttpResponse internalError() { return HttpResponse::Text(500, "internal error"); }

// A path and query of the same origin to land on after the trade; anything else is "/".
std::string localTarget(std::string_view next) {
  if (!next.starts_with('/') || next.starts_with("//") || next.starts_with("/\\")) return "/";
  for (char c : next) {
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return "/";
  }
  return std::string(next);
}

std::string digest(std::string_view token) { return Sha256(token); }

// The answer to a call that got no result from the daemon.
HttpResponse callFailed(const Error& error) {
  if (error.message() == "remote is offline") return HttpResponse::Text(503, "remote is offline");
  if (error.message() == "the remote did not answer in time") {
    return HttpResponse::Text(504, "the remote did not answer in time");
  }
  return HttpResponse::Text(502, "remote: " + error.message());
}

}  // namespace

std::optional<TunnelHost> ParseTunnelHost(std::string_view host_header, std::string_view domain) {
  std::string host = lowered(trim(host_header));
  // The port, when there is one; an IPv6 literal is never a tunnel host anyway.
  if (auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  if (host.ends_with('.')) host.pop_back();
  std::string suffix = "." + lowered(domain);
  if (domain.empty() || host.size() <= suffix.size() || !host.ends_with(suffix)) {
    return std::nullopt;
  }
  std::string_view label(host.data(), host.size() - suffix.size());
  if (label.find('.') != std::string_view::npos || !isLabel(label)) return std::nullopt;
  // Remote ids hold single hyphens only, so the last "--" is the split.
  auto split = label.rfind("--");
  if (split == std::string_view::npos || split == 0) return std::nullopt;
  std::string_view tunnel = label.substr(0, split), remote = label.substr(split + 2);
  if (remote.empty() || tunnel.ends_with('-')) return std::nullopt;
  return TunnelHost{std::string(tunnel), std::string(remote), host};
}

std::vector<std::pair<std::string, std::string>> ForwardedHeaders(const HttpRequest& req) {
  std::vector<std::string> named;
  for (const auto& [k, v] : req.headers) {
    if (k == "connection") {
      auto more = connectionNamed(v);
      named.insert(named.end(), more.begin(), more.end());
    }
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : req.headers) {
    if (hopByHop(k, named) || k == "host" || k == "content-length" || k == "x-api-key") continue;
    std::string value = v;
    if (k == "authorization" && BearerToken(v).starts_with(kApiKeyPrefix)) continue;
    if (k == "cookie") {
      value = withoutRelayCookies(v);
      if (value.empty()) continue;
    }
    const std::string& name = k;  // a lambda may not capture a structured binding in C++20
    auto same =
        std::find_if(out.begin(), out.end(), [&](const auto& f) { return f.first == name; });
    if (same == out.end()) {
      out.emplace_back(k, std::move(value));
    } else {
      same->second += (k == "cookie" ? "; " : ", ") + value;
    }
  }
  return out;
}

std::vector<std::string> SplitSetCookie(std::string_view joined) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i + 1 < joined.size(); ++i) {
    if (joined[i] != ',' || joined[i + 1] != ' ') continue;
    // A new cookie starts with "name=": a date's "21 Oct 2015" never does.
    std::string_view rest = joined.substr(i + 2);
    auto eq = rest.find('=');
    if (eq == std::string_view::npos || !isToken(rest.substr(0, eq))) continue;
    out.emplace_back(trim(joined.substr(start, i - start)));
    start = i + 2;
  }
  std::string_view last = trim(joined.substr(start));
  if (!last.empty()) out.emplace_back(last);
  return out;
}

Result<HttpResponse> TunnelResponse(std::string_view result, bool head) {
  auto obj = json::ParseObject(result, "tunnel response");
  if (!obj) return Fail(obj.error());
  std::int64_t code = 0;
  std::string body64, encoding;
  json::FieldReader reader(*obj);
  if (auto st = reader.Int64("statusCode", code); !st) return Fail(st.error());
  if (auto st = reader.String("body", body64); !st) return Fail(st.error());
  if (auto st = reader.String("bodyEncoding", encoding); !st) return Fail(st.error());
  if (code < 200 || code > 599) return Failf("status code {} cannot be passed on", code);
  HttpResponse r = status(static_cast<int>(code));
  if (encoding == "base64") {
    auto body = Base64Decode(body64);
    if (!body) return Fail(Wrap("decode body", body.error()));
    r.body = std::move(*body);
  } else {
    r.body = std::move(body64);
  }
  // These answers carry no body whatever the daemon says.
  if (code == 204 || code == 304) r.body.clear();

  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<std::string> named;
  if (const bj::value* headers = reader.Find("headers"); headers && headers->is_object()) {
    for (const auto& [k, v] : headers->get_object()) {
      if (!v.is_string()) continue;
      fields.emplace_back(std::string(k), std::string(v.get_string()));
      if (iequals(k, "connection")) {
        auto more = connectionNamed(v.get_string());
        named.insert(named.end(), more.begin(), more.end());
      }
    }
  }
  for (auto& [k, v] : fields) {
    const std::string name = lowered(k);
    // Never trust a field to be one line: it would let the answer add its own.
    if (!isToken(k) || !safeValue(v) || hopByHop(name, named)) continue;
    // The server frames the body itself; a HEAD answer keeps the length the app gave.
    if (name == "content-length" && !head) continue;
    if (name == "set-cookie") {
      for (auto& cookie : SplitSetCookie(v)) {
        // The app may not replace or clear the relay's own cookies.
        std::string_view cname = trim(std::string_view(cookie).substr(0, cookie.find('=')));
        if (!relayCookieName(cname)) r.headers.emplace_back(k, std::move(cookie));
      }
      continue;
    }
    r.headers.emplace_back(k, std::move(v));
  }
  return r;
}

TunnelFront::TunnelFront(Store& store, Hub& hub, std::shared_ptr<Logger> log,
                         TunnelFrontOptions options)
    : store_(store), hub_(hub), log_(std::move(log)), options_(std::move(options)) {
  std::string_view url = options_.public_url;
  auto scheme_end = url.find("://");
  scheme_ = scheme_end == std::string_view::npos ? "http" : lowered(url.substr(0, scheme_end));
  secure_ = scheme_ == "https";
  std::string_view authority =
      scheme_end == std::string_view::npos ? std::string_view() : url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find('/'));
  auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    port_ = std::string(authority.substr(colon));
  }
}

std::string TunnelFront::Url(std::string_view tunnel, std::string_view remote_id) const {
  return fmt::format("{}://{}--{}.{}{}", scheme_, tunnel, remote_id, lowered(options_.domain),
                     port_);
}

bool TunnelFront::OwnsHost(std::string_view host_header) const {
  return ParseTunnelHost(host_header, options_.domain).has_value();
}

Result<std::optional<Account>> TunnelFront::Authenticate(const HttpRequest& req) {
  auto target = ParseTunnelHost(req.Header("host"), options_.domain);
  if (!target) return std::optional<Account>();
  std::string key = apiKey(req);
  // A key that is wrong is refused even when a session cookie comes along.
  if (!key.empty()) return store_.AccountForKey(key);
  return sessionAccount(req, *target);
}

std::optional<Account> TunnelFront::sessionAccount(const HttpRequest& req,
                                                   const TunnelHost& target) {
  std::string_view token = CookieValue(req.Header("cookie"), kTunnelCookie);
  if (token.empty()) return std::nullopt;
  const auto now = options_.clock();
  std::lock_guard lock(mu_);
  auto it = sessions_.find(digest(token));
  if (it == sessions_.end()) return std::nullopt;
  if (it->second.expires <= now) {
    sessions_.erase(it);
    return std::nullopt;
  }
  if (it->second.host != target.host) return std::nullopt;
  // The name is not needed past this point: the account id is what is checked.
  return Account{it->second.account_id, ""};
}

Result<std::string> TunnelFront::remember(std::map<std::string, Grant>& table, Grant grant) {
  auto token = RandomToken(32);
  if (!token) return Fail(token.error());
  const auto now = options_.clock();
  std::lock_guard lock(mu_);
  std::erase_if(table, [&](const auto& e) { return e.second.expires <= now; });
  while (table.size() >= kMaxGrants) {
    table.erase(std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
      return a.second.expires < b.second.expires;
    }));
  }
  table.emplace(digest(*token), std::move(grant));
  return *token;
}

HttpResponse TunnelFront::OpenFromDashboard(const HttpRequest& req) {
  if (req.method != "GET" && req.method != "HEAD") {
    HttpResponse r = HttpResponse::Text(405, "method not allowed");
    r.headers.emplace_back("Allow", "GET");
    return r;
  }
  std::optional<Account> account;
  std::string_view cookie = CookieValue(req.Header("cookie"), kSessionCookie);
  if (!cookie.empty()) {
    auto found = store_.WebSessionAccount(cookie, options_.clock());
    if (!found) {
      log_->Error("session lookup failed", {{"error", found.error()}});
      return internalError();
    }
    account = *found;
  }
  if (!account) {
    HttpResponse r = HttpResponse::Text(
        401, "sign in to the dashboard first (orvel-relay login-link), then open the tunnel again");
    return r;
  }
  std::string remote_id = FormValue(req.query, "remote").value_or("");
  std::string tunnel = FormValue(req.query, "tunnel").value_or("");
  auto target = ParseTunnelHost(tunnel + "--" + remote_id + "." + options_.domain, options_.domain);
  bool failed = false;
  if (!target || target->tunnel != tunnel || target->remote_id != remote_id ||
      !ownRemote(*account, remote_id, failed)) {
    return failed ? internalError() : HttpResponse::Text(404, "tunnel not found");
  }
  Grant grant{account->id, target->host, localTarget(FormValue(req.query, "next").value_or("/")),
              options_.clock() + kTunnelCodeLifetime};
  auto code = remember(codes_, std::move(grant));
  if (!code) {
    log_->Error("mint tunnel code failed", {{"error", code.error()}});
    return internalError();
  }
  return redirect(Url(tunnel, remote_id) + std::string(kTunnelSessionPath) +
                  "?code=" + QueryEscape(*code));
}

HttpResponse TunnelFront::tradeCode(const HttpRequest& req, const TunnelHost& target) {
  std::string code = FormValue(req.query, "code").value_or("");
  const auto now = options_.clock();
  std::optional<Grant> grant;
  {
    std::lock_guard lock(mu_);
    // Used up whatever happens next: a code works once.
    if (auto it = codes_.find(digest(code)); it != codes_.end()) {
      grant = std::move(it->second);
      codes_.erase(it);
    }
  }
  if (!grant || grant->expires <= now || grant->host != target.host) {
    return HttpResponse::Text(400,
                              "this tunnel link is not valid: open the tunnel again from the "
                              "dashboard");
  }
  std::string next = grant->next;
  Grant session{grant->account_id, target.host, "", now + kTunnelSessionLifetime};
  auto token = remember(sessions_, std::move(session));
  if (!token) {
    log_->Error("mint tunnel session failed", {{"error", token.error()}});
    return internalError();
  }
  log_->Info("tunnel session started", {{"remoteId", target.remote_id}, {"tunnel", target.tunnel}});
  HttpResponse r = redirect(next);
  r.headers.emplace_back(
      "Set-Cookie",
      fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; SameSite=Lax{}", kTunnelCookie, *token,
                  std::chrono::seconds(kTunnelSessionLifetime).count(), secure_ ? "; Secure" : ""));
  return r;
}

std::optional<RemoteRecord> TunnelFront::ownRemote(const Account& account,
                                                   std::string_view remote_id, bool& failed) {
  auto remote = store_.GetRemote(remote_id);
  if (!remote) {
    log_->Error("remote lookup failed", {{"error", remote.error()}});
    failed = true;
    return std::nullopt;
  }
  // Another account's remote answers exactly like one that does not exist.
  if (!*remote || (*remote)->account_id != account.id) return std::nullopt;
  return std::move(**remote);
}

void TunnelFront::Handle(const HttpRequest& req, std::function<void(HttpResponse)> done) {
  auto target = ParseTunnelHost(req.Header("host"), options_.domain);
  if (!target) return done(HttpResponse::Text(404, "not found"));
  if (req.path == kTunnelSessionPath) return done(tradeCode(req, *target));

  auto account = Authenticate(req);
  if (!account) {
    log_->Error("tunnel credential lookup failed", {{"error", account.error()}});
    return done(internalError());
  }
  if (!*account) {
    // A browser that opens the address by hand goes through the dashboard and comes back.
    const bool navigation = (req.method == "GET" || req.method == "HEAD") &&
                            req.Header("accept").find("text/html") != std::string_view::npos &&
                            apiKey(req).empty();
    if (!navigation) return done(Unauthorized());
    std::string next = req.path + (req.query.empty() ? "" : "?" + req.query);
    auto base = options_.public_url;
    return done(redirect(base + "/tunnels/open?remote=" + QueryEscape(target->remote_id) +
                         "&tunnel=" + QueryEscape(target->tunnel) + "&next=" + QueryEscape(next)));
  }
  bool failed = false;
  if (!ownRemote(**account, target->remote_id, failed)) {
    return done(failed ? internalError() : HttpResponse::Text(404, "tunnel not found"));
  }
  if (req.body.size() > options_.max_body) {
    return done(HttpResponse::Text(413, "request body too large"));
  }
  forward(req, *target, std::move(done));
}

void TunnelFront::forward(const HttpRequest& req, const TunnelHost& target,
                          std::function<void(HttpResponse)> done) {
  // The daemon takes the body as a JSON text: bytes that are not UTF-8 would not survive.
  if (!validUtf8(req.body)) {
    return done(HttpResponse::Text(415, "a tunnel carries only text request bodies (UTF-8)"));
  }
  bj::object headers;
  for (auto& [k, v] : ForwardedHeaders(req)) headers[k] = v;
  bj::object params;
  params["tunnel"] = target.tunnel;
  params["method"] = req.method;
  params["path"] = req.path + (req.query.empty() ? "" : "?" + req.query);
  params["headers"] = std::move(headers);
  params["body"] = req.body;
  const bool head = req.method == "HEAD";
  hub_.Call(
      target.remote_id, "tunnel/http-request", json::Write(params),
      [done = std::move(done), head, log = log_](Result<jsonrpc::JsonRpcResponse> r) {
        if (!r) return done(callFailed(r.error()));
        if (r->error) {
          if (r->error->message == "tunnel not found") {
            return done(HttpResponse::Text(404, "tunnel not found"));
          }
          return done(HttpResponse::Text(502, "tunnel: " + r->error->message));
        }
        auto res = TunnelResponse(r->result, head);
        if (!res) {
          log->Warn("unreadable tunnel answer", {{"error", res.error()}});
          return done(HttpResponse::Text(502, "tunnel: unreadable answer from the remote"));
        }
        done(std::move(*res));
      },
      options_.call_timeout);
}

bool TunnelFront::IsRestPath(std::string_view path) {
  constexpr std::string_view kPrefix = "/remotes/";
  if (!path.starts_with(kPrefix)) return false;
  std::string_view rest = path.substr(kPrefix.size());
  auto slash = rest.find('/');
  if (slash == 0 || slash == std::string_view::npos) return false;
  rest = rest.substr(slash);
  return rest == "/tunnels" || rest.starts_with("/tunnels/");
}

void TunnelFront::HandleRest(const HttpRequest& req, std::string_view path,
                             std::function<void(HttpResponse)> done) {
  auto account = store_.AccountForKey(apiKey(req));
  if (!account) {
    log_->Error("api key lookup failed", {{"error", account.error()}});
    return done(internalError());
  }
  if (!*account) return done(Unauthorized());
  std::string_view rest = path.substr(std::string_view("/remotes/").size());
  const std::string remote_id(rest.substr(0, rest.find('/')));
  rest = rest.substr(rest.find('/') + std::string_view("/tunnels").size());
  std::string name;
  if (!rest.empty() && rest != "/") {
    name = std::string(rest.substr(1));
    if (name.find('/') != std::string::npos) return done(HttpResponse::Text(404, "not found"));
  }
  auto notAllowed = [&](std::string_view allow) {
    HttpResponse r = HttpResponse::Text(405, "method not allowed");
    r.headers.emplace_back("Allow", std::string(allow));
    done(std::move(r));
  };
  if (name.empty() && req.method != "GET" && req.method != "POST") return notAllowed("GET, POST");
  if (!name.empty() && req.method != "DELETE") return notAllowed("DELETE");

  bool failed = false;
  if (!ownRemote(**account, remote_id, failed)) {
    return done(failed ? internalError() : HttpResponse::Text(404, "remote not found"));
  }
  // Daemon errors that are the caller's: its own words, with a status that says so.
  auto rpcFailed = [](const jsonrpc::JsonRpcError& e) {
    if (e.message.starts_with("tunnel not found")) return HttpResponse::Text(404, e.message);
    if (e.code == jsonrpc::kServerError || e.code == jsonrpc::kInvalidParams) {
      return HttpResponse::Text(400, e.message);
    }
    return HttpResponse::Text(502, "remote: " + e.message);
  };

  if (req.method == "GET") {
    auto url = [this, remote_id](std::string_view tunnel) { return Url(tunnel, remote_id); };
    hub_.Call(
        remote_id, "tunnel/list", "{}",
        [done, rpcFailed, url](Result<jsonrpc::JsonRpcResponse> r) {
          if (!r) return done(callFailed(r.error()));
          if (r->error) return done(rpcFailed(*r->error));
          auto obj = json::ParseObject(r->result, "tunnel list");
          const bj::value* list = obj ? obj->if_contains("tunnels") : nullptr;
          if (!list || !list->is_array()) {
            return done(HttpResponse::Text(502, "remote: unreadable tunnel list"));
          }
          bj::array out;
          for (const auto& t : list->get_array()) {
            if (!t.is_object()) continue;
            bj::object entry = t.get_object();
            if (const auto* n = entry.if_contains("name"); n && n->is_string()) {
              // Only names that fit a host name can be opened through the front.
              auto host = ParseTunnelHost(std::string(n->get_string()) + "--x.d", "d");
              if (host && host->tunnel == n->get_string()) entry["url"] = url(n->get_string());
            }
            out.emplace_back(std::move(entry));
          }
          done(HttpResponse::Json(200, json::Write(bj::object{{"tunnels", std::move(out)}})));
        },
        kRestCallTimeout);
    return;
  }

  if (req.method == "POST") {
    auto body = json::ParseObject(req.body, "tunnel");
    std::string tunnel;
    std::int64_t port = 0;
    if (!body) return done(HttpResponse::Text(400, "invalid json: " + body.error().message()));
    json::FieldReader reader(*body);
    if (auto st = reader.String("name", tunnel); !st) {
      return done(HttpResponse::Text(400, "invalid json: " + st.error().message()));
    }
    if (auto st = reader.Int64("port", port); !st) {
      return done(HttpResponse::Text(400, "invalid json: " + st.error().message()));
    }
    bj::object params{{"name", tunnel}, {"port", port}};
    std::string url = Url(tunnel, remote_id);
    hub_.Call(
        remote_id, "tunnel/start", json::Write(params),
        [done, rpcFailed, tunnel, port, url](Result<jsonrpc::JsonRpcResponse> r) {
          if (!r) return done(callFailed(r.error()));
          if (r->error) return done(rpcFailed(*r->error));
          bj::object out{{"name", tunnel}, {"port", port}};
          auto host = ParseTunnelHost(tunnel + "--x.d", "d");
          if (host && host->tunnel == tunnel) out["url"] = url;
          done(HttpResponse::Json(201, json::Write(out)));
        },
        kRestCallTimeout);
    return;
  }

  bj::object params{{"name", name}};
  hub_.Call(
      remote_id, "tunnel/stop", json::Write(params),
      [done, rpcFailed](Result<jsonrpc::JsonRpcResponse> r) {
        if (!r) return done(callFailed(r.error()));
        if (r->error) return done(rpcFailed(*r->error));
        done(status(204));
      },
      kRestCallTimeout);
}

}  // namespace orvel::relayserver
