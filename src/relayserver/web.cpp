#include "relayserver/web.h"

#include <charconv>
#include <optional>

#include "core/base64.h"
#include "core/json.h"
#include "relayserver/crypto.h"
#include "relayserver/web_text.h"

namespace orvel::relayserver {
namespace {

// Longest sign-in state the callback page passes on; the CLI sends 32 hex digits.
constexpr std::size_t kMaxState = 256;
constexpr std::size_t kMaxKeyLabel = 100;

// The one script: in orvel-desktop's window it drives the desktop program through the page
// bridge the program injects; in a browser there is no bridge and it does nothing.
constexpr std::string_view kDesktopScript = R"js((function () {
  var d = window.__ORVEL_DESKTOP__, box = document.getElementById('desktop');
  if (!d || !box) return;
  box.hidden = false;
  function $(id) { return document.getElementById(id); }
  function show(s) {
    var registered = s.status !== 'unauthenticated';
    $('desktop-status').textContent = s.status;
    $('desktop-status').className = 'status ' + (s.status === 'online' ? 'online' : 'offline');
    $('desktop-workspace').textContent = s.workspace || 'none';
    $('desktop-signin').hidden = registered;
    $('desktop-pause').hidden = !registered || s.status === 'paused';
    $('desktop-resume').hidden = !registered || s.status !== 'paused';
    $('desktop-pick').hidden = !registered;
  }
  function fail(e) { $('desktop-error').textContent = String(e); }
  function refresh() { d.getStatus().then(show, fail); }
  function act(run) { $('desktop-error').textContent = ''; run().then(refresh, fail); }
  $('desktop-signin').addEventListener('click', function () { act(d.signIn); });
  $('desktop-pause').addEventListener('click', function () { act(d.pause); });
  $('desktop-resume').addEventListener('click', function () { act(d.resume); });
  $('desktop-pick').addEventListener('click', function () { act(d.pickWorkspace); });
  $('desktop-autostart').addEventListener('change', function (e) {
    act(function () { return d.setAutostart(e.target.checked); });
  });
  d.getAutostart().then(function (on) { $('desktop-autostart').checked = on; }, fail);
  refresh();
  setInterval(refresh, 5000);
})();)js";

constexpr std::string_view kDesktopSection =
    "<section id=\"desktop\" hidden><h2>This computer</h2>"
    "<p>Status: <span id=\"desktop-status\" class=\"status\">unknown</span><br>"
    "<span class=\"muted\">Workspace: <code id=\"desktop-workspace\">none</code></span></p>"
    "<div class=\"row\"><button id=\"desktop-signin\" class=\"primary\" type=\"button\" "
    "hidden>Sign in this computer</button>"
    "<button id=\"desktop-pause\" type=\"button\" hidden>Pause</button>"
    "<button id=\"desktop-resume\" type=\"button\" hidden>Resume</button>"
    "<button id=\"desktop-pick\" type=\"button\" hidden>Change workspace folder</button>"
    "<label><input type=\"checkbox\" id=\"desktop-autostart\"> Start at login</label></div>"
    "<p id=\"desktop-error\" class=\"muted\"></p></section>";

// Only the desktop script may run (by its digest); forms may lead outside only to the CLI's
// loopback callback and to the desktop program's orvel: links.
const std::string& contentSecurityPolicy() {
  static const std::string policy = fmt::format(
      "default-src 'none'; script-src 'sha256-{}'; style-src 'unsafe-inline'; "
      "form-action 'self' http://127.0.0.1:* orvel:; frame-ancestors 'none'; base-uri 'none'",
      Base64Encode(Sha256(kDesktopScript)));
  return policy;
}

constexpr std::string_view kStyle = R"css(
:root{color-scheme:light dark;--fg:#1b1f24;--muted:#5c6670;--bg:#f4f5f7;--card:#fff;--line:#d9dde3;--accent:#2457d6;--ok:#1a7f37;--bad:#b42318}
@media (prefers-color-scheme:dark){:root{--fg:#e6e8eb;--muted:#9aa4ae;--bg:#14171a;--card:#1d2125;--line:#30363d;--accent:#6d9cff;--ok:#3fb950;--bad:#f85149}}
*{box-sizing:border-box}
body{margin:0;font:15px/1.5 system-ui,sans-serif;background:var(--bg);color:var(--fg)}
header{display:flex;flex-wrap:wrap;gap:.5rem 1rem;align-items:center;justify-content:space-between;padding:.6rem 1rem;border-bottom:1px solid var(--line);background:var(--card)}
header h1{font-size:1.05rem;margin:0}header h1 a{color:inherit;text-decoration:none}
main{max-width:56rem;margin:0 auto;padding:1rem .75rem}
section{background:var(--card);border:1px solid var(--line);border-radius:8px;padding:1rem;margin-bottom:1rem}
section.notice{border-color:var(--ok)}
h2{font-size:1rem;margin:0 0 .5rem}
p{margin:.4rem 0}
.item{display:flex;flex-wrap:wrap;gap:.25rem 1rem;align-items:center;padding:.6rem 0;border-top:1px solid var(--line)}
.item:first-of-type{border-top:0}
.grow{flex:1 1 16rem;min-width:0;overflow-wrap:anywhere}
.muted{color:var(--muted);font-size:.9em}
.online{color:var(--ok);font-weight:600}.offline{color:var(--muted)}
button{font:inherit;padding:.3rem .8rem;border-radius:6px;border:1px solid var(--line);background:var(--card);color:var(--fg);cursor:pointer}
button.primary{background:var(--accent);border-color:var(--accent);color:#fff}
button.danger{color:var(--bad)}
a{color:var(--accent)}
form{margin:0}
form.row,div.row{display:flex;flex-wrap:wrap;align-items:center;gap:.5rem 1rem;margin-top:.6rem}
input[type=text]{font:inherit;padding:.3rem .5rem;border:1px solid var(--line);border-radius:6px;background:var(--bg);color:var(--fg);flex:1 1 10rem;min-width:0}
code,textarea{font:13px/1.45 ui-monospace,SFMono-Regular,Menlo,monospace;overflow-wrap:anywhere}
textarea{width:100%;min-height:11rem;padding:.5rem;border:1px solid var(--line);border-radius:6px;background:var(--bg);color:var(--fg);resize:vertical}
)css";

std::string csrfFor(std::string_view session_token) {
  return Hex(Sha256(std::string("csrf:") + std::string(session_token)));
}

// The port of the CLI's callback: digits only, 1 to 65535.
std::optional<int> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || text.front() == '+' ||
      text.front() == '-' || port < 1 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

bool validState(std::string_view state) {
  if (state.empty() || state.size() > kMaxState) return false;
  for (unsigned char c : state) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

std::string hidden(std::string_view name, std::string_view value) {
  return fmt::format(R"(<input type="hidden" name="{}" value="{}">)", name, HtmlEscape(value));
}

std::string mcpConfig(std::string_view public_url, std::string_view key) {
  std::string url, auth;
  json::AppendString(url, std::string(public_url) + "/v1/mcp");
  json::AppendString(auth, "Bearer " + std::string(key));
  return fmt::format(
      "{{\n  \"mcpServers\": {{\n    \"orvel\": {{\n      \"url\": {},\n      \"headers\": {{\n"
      "        \"Authorization\": {}\n      }}\n    }}\n  }}\n}}",
      url, auth);
}

}  // namespace

Result<std::string> CreateLoginLink(Store& store, const std::string& account_id,
                                    std::string_view public_url,
                                    std::chrono::system_clock::time_point now) {
  auto token = RandomToken(32);
  if (!token) return Fail(token.error());
  if (auto st = store.AddLoginLink(account_id, *token, now + kLoginLinkLifetime, now); !st) {
    return Fail(st.error());
  }
  std::string base(public_url);
  while (base.ends_with('/')) base.pop_back();
  return base + "/auth/link?token=" + *token;
}

bool WebUi::Owns(std::string_view path) {
  return path.empty() || path == "/" || path.starts_with("/auth/") || path == "/keys" ||
         path.starts_with("/keys/") || path.starts_with("/remotes/");
}

HttpResponse WebUi::Handle(const HttpRequest& req, std::string_view path) {
  const bool get = req.method == "GET" || req.method == "HEAD";
  const bool post = req.method == "POST";
  if (!get && !post) return page(405, "Not allowed", "<p>This method is not allowed.</p>", nullptr);
  if (path == "/auth/link") {
    if (!get) return page(405, "Not allowed", "<p>Open the sign-in link itself.</p>", nullptr);
    return useLoginLink(req);
  }

  std::optional<Session> session;
  std::string_view token = CookieValue(req.Header("cookie"), kSessionCookie);
  if (!token.empty()) {
    auto account = store_.WebSessionAccount(token, options_.clock());
    if (!account) {
      return failed("session lookup failed", account.error(), nullptr);
    }
    if (*account) session = Session{**account, std::string(token), csrfFor(token)};
  }
  // Every POST needs the session and its token: a page of another site cannot send them.
  if (post) {
    if (!session) return signInNeeded(403, "then try again");
    auto csrf = FormValue(req.body, "csrf");
    if (!csrf || !ConstantTimeEqual(*csrf, session->csrf)) {
      return page(403, "Refused",
                  "<p>This form has expired. Go back, reload the page and try again.</p>",
                  &*session);
    }
  }

  if (path == "/auth/cli-callback") return cliCallback(req, session ? &*session : nullptr);
  if (path.empty() || path == "/") {
    if (!get) return page(405, "Not allowed", "<p>This method is not allowed.</p>", nullptr);
    if (!session) return signInNeeded(200, "");
    return dashboard(*session);
  }
  if (!post) return page(405, "Not allowed", "<p>This page only takes forms.</p>", nullptr);
  if (path == "/auth/logout") return logout(*session);
  if (path == "/keys") return createKey(*session, req);
  constexpr std::string_view kDelete = "/delete", kRevoke = "/revoke";
  if (path.starts_with("/remotes/") && path.ends_with(kDelete)) {
    std::string_view id = path.substr(9, path.size() - 9 - kDelete.size());
    if (!id.empty() && id.find('/') == std::string_view::npos) return deleteRemote(*session, id);
  }
  if (path.starts_with("/keys/") && path.ends_with(kRevoke)) {
    std::string_view id = path.substr(6, path.size() - 6 - kRevoke.size());
    if (!id.empty() && id.find('/') == std::string_view::npos) return revokeKey(*session, id);
  }
  return page(404, "Not found", "<p>There is no such page.</p>", &*session);
}

HttpResponse WebUi::useLoginLink(const HttpRequest& req) {
  const auto now = options_.clock();
  auto token = FormValue(req.query, "token");
  auto account = store_.ConsumeLoginLink(token ? *token : "", now);
  if (!account) {
    return failed("use sign-in link failed", account.error(), nullptr);
  }
  if (!*account) {
    return page(400, "Sign-in link not valid",
                "<p>This sign-in link is not valid: it was used already or it has expired.</p>"
                "<p>On the machine that runs the relay, run <code>orvel-relay login-link</code> "
                "for a new one.</p>",
                nullptr);
  }
  auto session = RandomToken(32);
  if (!session) return failed("make session failed", session.error(), nullptr);
  if (auto st = store_.AddWebSession((*account)->id, *session, now + kWebSessionLifetime, now);
      !st) {
    return failed("store session failed", st.error(), nullptr);
  }
  log_->Info("browser signed in", {{"account", (*account)->name}});
  HttpResponse r = redirectHome();
  r.headers.emplace_back(
      "Set-Cookie",
      fmt::format("{}={}; Path={}; Max-Age={}; HttpOnly; SameSite=Lax{}", kSessionCookie, *session,
                  options_.base_path.empty() ? "/" : options_.base_path,
                  std::chrono::seconds(kWebSessionLifetime).count(),
                  options_.secure_cookies ? "; Secure" : ""));
  return r;
}

HttpResponse WebUi::cliCallback(const HttpRequest& req, const Session* session) {
  std::string_view fields = req.method == "POST" ? req.body : req.query;
  if (FormValue(fields, "mode") == "desktop") return desktopCallback(req, session);
  auto port_text = FormValue(fields, "port");
  auto state = FormValue(fields, "state");
  auto port = port_text ? parsePort(*port_text) : std::nullopt;
  if (!port || !state || !validState(*state)) {
    return page(400, "Request not valid",
                "<p>This sign-in request is not valid: it needs a port from 1 to 65535 and a "
                "state. Start the sign-in again from the command line.</p>",
                session);
  }
  if (!session) return signInNeeded(200, "then reload this page");
  return handOverKey(
      req, *session,
      {.heading = "Sign in a program on your computer?",
       .intro = fmt::format(
           "A program on the computer with this browser, such as <code>orvel auth login</code>, "
           "asks for a new API key of the account <strong>{}</strong>. It waits for the key at "
           "<code>http://127.0.0.1:{}/callback</code>.",
           HtmlEscape(session->account.name), *port),
       .fields = hidden("port", std::to_string(*port)) + hidden("state", *state),
       .key_label = "browser sign-in",
       .log_message = "api key handed to a local program",
       // Only the loopback address: the key must not leave the browser's own machine.
       .location = [&](const std::string& key) {
         return fmt::format("http://127.0.0.1:{}/callback?state={}&key={}", *port,
                            QueryEscape(*state), QueryEscape(key));
       }});
}

// The desktop program's sign-in: like the CLI's, but the key goes back through an orvel://
// link, which the system hands to the running orvel-desktop.
HttpResponse WebUi::desktopCallback(const HttpRequest& req, const Session* session) {
  std::string_view fields = req.method == "POST" ? req.body : req.query;
  auto state = FormValue(fields, "state");
  if (!state || !validState(*state)) {
    return page(400, "Request not valid",
                "<p>This sign-in request is not valid: it needs a state. Start the sign-in "
                "again from Orvel on your computer.</p>",
                session);
  }
  if (!session) return signInNeeded(200, "then reload this page");
  return handOverKey(
      req, *session,
      {.heading = "Sign in Orvel on this computer?",
       .intro = fmt::format(
           "The Orvel program on the computer with this browser asks for a new API key of the "
           "account <strong>{}</strong>. Your browser will hand it over through an "
           "<code>orvel://</code> link.",
           HtmlEscape(session->account.name)),
       .fields = hidden("mode", "desktop") + hidden("state", *state),
       .key_label = "desktop sign-in",
       .log_message = "api key handed to the desktop program",
       .location = [&](const std::string& key) {
         return fmt::format("orvel://callback?key={}&state={}", QueryEscape(key),
                            QueryEscape(*state));
       }});
}

HttpResponse WebUi::handOverKey(const HttpRequest& req, const Session& session,
                                const KeyHandover& handover) {
  if (req.method != "POST") {
    std::string body = fmt::format(
        "<section><h2>{}</h2><p>{}</p>"
        "<p class=\"muted\">Approve only if you started this sign-in yourself just now.</p>"
        "<form class=\"row\" method=\"post\" action=\"{}\">{}{}"
        "<button class=\"primary\" type=\"submit\" id=\"approve\">Approve</button>"
        "<a href=\"{}\">Cancel</a></form></section>",
        HtmlEscape(handover.heading), handover.intro, HtmlEscape(url("/auth/cli-callback")),
        handover.fields, hidden("csrf", session.csrf), HtmlEscape(url("/")));
    return page(200, "Approve sign-in", body, &session);
  }

  auto key = store_.CreateApiKey(session.account.id, handover.key_label);
  if (!key) {
    return failed("mint api key failed", key.error(), &session);
  }
  log_->Info(handover.log_message, {{"account", session.account.name}});
  HttpResponse r;
  r.status = 303;
  r.content_type.clear();
  r.headers.emplace_back("Location", handover.location(*key));
  return r;
}

HttpResponse WebUi::dashboard(const Session& session, std::string_view new_key) {
  auto remotes = store_.ListRemotes(session.account.id);
  auto keys = store_.ListApiKeys(session.account.id);
  if (!remotes || !keys) {
    return failed("read dashboard failed", !remotes ? remotes.error() : keys.error(), &session);
  }
  const std::string csrf = hidden("csrf", session.csrf);
  std::string body(kDesktopSection);
  if (!new_key.empty()) {
    body += fmt::format(
        "<section class=\"notice\"><h2>New API key</h2><p>Copy it now: it is shown only "
        "once.</p><p><code id=\"new-key\">{}</code></p></section>",
        HtmlEscape(new_key));
  }

  body += "<section id=\"remotes\"><h2>Machines</h2>";
  if (remotes->empty()) {
    body += fmt::format(
        "<p class=\"muted\">No machines yet. On a machine, sign in with "
        "<code>orvel auth login</code> against <code>{}</code>, then run "
        "<code>orvel remote init</code> and <code>orvel connect</code>.</p>",
        HtmlEscape(options_.public_url + "/api"));
  }
  for (const auto& r : *remotes) {
    const bool online = hub_.IsOnline(r.id);
    std::string caps;
    for (const auto& c : r.capabilities) caps += (caps.empty() ? "" : ", ") + c;
    body += fmt::format(
        "<div class=\"item remote\" data-remote-id=\"{id}\"><div class=\"grow\">"
        "<strong class=\"name\">{name}</strong> <span class=\"status {st}\">{st}</span><br>"
        "<span class=\"muted\">Workspace: {ws}</span><br>"
        "<span class=\"muted\">Capabilities: {caps}</span><br>"
        "<span class=\"muted\">Last seen: {seen}</span></div>"
        "<form method=\"post\" action=\"{action}\">{csrf}"
        "<button class=\"danger\" type=\"submit\">Delete</button></form></div>",
        fmt::arg("id", HtmlEscape(r.id)), fmt::arg("name", HtmlEscape(r.name)),
        fmt::arg("st", online ? "online" : "offline"),
        fmt::arg("ws", r.workspace.empty() ? "none" : HtmlEscape(r.workspace)),
        fmt::arg("caps", caps.empty() ? "none" : HtmlEscape(caps)),
        fmt::arg("seen", r.last_seen_at ? HtmlEscape(*r.last_seen_at) : "never"),
        fmt::arg("action", HtmlEscape(url("/remotes/" + QueryEscape(r.id) + "/delete"))),
        fmt::arg("csrf", csrf));
  }
  body += "</section><section id=\"keys\"><h2>API keys</h2>";
  for (const auto& k : *keys) {
    body += fmt::format(
        "<div class=\"item key\" data-key-id=\"{id}\"><div class=\"grow\">{label} "
        "<span class=\"muted\">created {created} · <code>{id}</code></span></div>"
        "<form method=\"post\" action=\"{action}\">{csrf}"
        "<button class=\"danger\" type=\"submit\">Revoke</button></form></div>",
        fmt::arg("id", HtmlEscape(k.id)),
        fmt::arg("label", k.label.empty() ? "(no label)" : HtmlEscape(k.label)),
        fmt::arg("created", HtmlEscape(k.created_at)),
        fmt::arg("action", HtmlEscape(url("/keys/" + k.id + "/revoke"))), fmt::arg("csrf", csrf));
  }
  body += fmt::format(
      "<form class=\"row\" method=\"post\" action=\"{}\">{}"
      "<input type=\"text\" name=\"label\" placeholder=\"Label, e.g. laptop\" maxlength=\"{}\">"
      "<button type=\"submit\">Create key</button></form></section>",
      HtmlEscape(url("/keys")), csrf, kMaxKeyLabel);

  body += fmt::format(
      "<section id=\"mcp\"><h2>MCP client configuration</h2><p class=\"muted\">{}</p>"
      "<textarea readonly wrap=\"off\" rows=\"11\" aria-label=\"MCP client "
      "configuration\">{}</textarea>"
      "</section>",
      new_key.empty() ? "Put one of this account's API keys in place of YOUR_API_KEY."
                      : "With the new key filled in.",
      HtmlEscape(mcpConfig(options_.public_url, new_key.empty() ? "YOUR_API_KEY" : new_key)));
  return page(200, "Dashboard", body, &session);
}

HttpResponse WebUi::logout(const Session& session) {
  if (auto st = store_.DeleteWebSession(session.token); !st) {
    log_->Error("delete session failed", {{"error", st.error()}});
  }
  HttpResponse r = redirectHome();
  r.headers.emplace_back(
      "Set-Cookie", fmt::format("{}=; Path={}; Max-Age=0; HttpOnly; SameSite=Lax{}", kSessionCookie,
                                options_.base_path.empty() ? "/" : options_.base_path,
                                options_.secure_cookies ? "; Secure" : ""));
  return r;
}

HttpResponse WebUi::deleteRemote(const Session& session, std::string_view id) {
  auto deleted = store_.DeleteRemote(session.account.id, id);
  if (!deleted) {
    return failed("delete remote failed", deleted.error(), &session);
  }
  // Another account's machine answers exactly like one that does not exist.
  if (!*deleted) return page(404, "Not found", "<p>There is no such machine.</p>", &session);
  hub_.Disconnect(id);
  log_->Info("remote deleted", {{"remoteId", std::string(id)}});
  return redirectHome();
}

HttpResponse WebUi::createKey(const Session& session, const HttpRequest& req) {
  std::string label = FormValue(req.body, "label").value_or("");
  if (label.size() > kMaxKeyLabel) label.resize(kMaxKeyLabel);
  auto key = store_.CreateApiKey(session.account.id, label.empty() ? "dashboard" : label);
  if (!key) {
    return failed("mint api key failed", key.error(), &session);
  }
  return dashboard(session, *key);
}

HttpResponse WebUi::revokeKey(const Session& session, std::string_view id) {
  auto revoked = store_.RevokeApiKey(session.account.id, id);
  if (!revoked) {
    return failed("revoke api key failed", revoked.error(), &session);
  }
  if (!*revoked) return page(404, "Not found", "<p>There is no such key.</p>", &session);
  return redirectHome();
}

HttpResponse WebUi::signInNeeded(int status, std::string_view after) {
  std::string body =
      "<section><h2>Sign in</h2><p>This relay signs browsers in with one-time links. On the "
      "machine that runs it, run</p><p><code>orvel-relay login-link</code></p><p>(add "
      "<code>--account NAME</code> for an account other than the owner's) and open the link it "
      "prints in this browser";
  body += after.empty() ? std::string() : ", " + std::string(after);
  body +=
      fmt::format(". A link works once, for {} minutes.</p></section>", kLoginLinkLifetime.count());
  body += kDesktopSection;
  return page(status, "Sign in", body, nullptr);
}

HttpResponse WebUi::page(int status, std::string_view title, const std::string& body,
                         const Session* session) {
  std::string header;
  if (session) {
    header = fmt::format(
        "<span><span class=\"muted\">Signed in as</span> <strong id=\"account\">{}</strong></span>"
        "<form method=\"post\" action=\"{}\">{}<button type=\"submit\">Sign out</button></form>",
        HtmlEscape(session->account.name), HtmlEscape(url("/auth/logout")),
        hidden("csrf", session->csrf));
  }
  HttpResponse r;
  r.status = status;
  r.content_type = "text/html; charset=utf-8";
  r.body = fmt::format(
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>{} · orvel-relay</title><style>{}</style></head><body>"
      "<header><h1><a href=\"{}\">orvel-relay</a></h1>{}</header><main>{}</main>"
      "<script>{}</script></body></html>",
      HtmlEscape(title), kStyle, HtmlEscape(url("/")), header, body, kDesktopScript);
  r.headers.emplace_back("Content-Security-Policy", contentSecurityPolicy());
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  r.headers.emplace_back("X-Frame-Options", "DENY");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

HttpResponse WebUi::failed(std::string_view what, const Error& error, const Session* session) {
  log_->Error(what, {{"error", error}});
  return page(500, "Error", "<p>Internal error.</p>", session);
}

HttpResponse WebUi::redirectHome() const {
  HttpResponse r;
  r.status = 303;
  r.content_type.clear();
  r.headers.emplace_back("Location", url("/"));
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  return r;
}

}  // namespace orvel::relayserver
