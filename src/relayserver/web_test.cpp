#include "relayserver/web.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/base64.h"
#include "relayserver/crypto.h"
#include "relayserver/routes.h"
#include "relayserver/test_support.h"
#include "relayserver/web_text.h"

namespace orvel::relayserver {
namespace {

using testing::RecordingLink;
using testing::TempStore;
using Clock = std::chrono::system_clock;

std::string header(const HttpResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return {};
}

// The value of name="..." value="..." in a page, as the browser would submit it.
std::string hiddenValue(const std::string& page, std::string_view name) {
  std::string marker = fmt::format(R"(name="{}" value=")", name);
  auto at = page.find(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  return page.substr(at, page.find('"', at) - at);
}

class WebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto owner = store_->CreateAccount("owner");
    auto other = store_->CreateAccount("alice");
    ASSERT_TRUE(owner && other);
    owner_ = *owner;
    other_ = *other;
  }

  HttpResponse request(std::string method, std::string path, std::string query = "",
                       std::string body = "", std::string cookie = "") {
    HttpRequest req;
    req.method = std::move(method);
    req.path = path;
    req.query = std::move(query);
    req.body = std::move(body);
    if (!cookie.empty()) req.headers.emplace_back("cookie", "theme=dark; " + cookie);
    return web_.Handle(req, path);
  }

  // Signs a browser in to the account through a fresh link; returns its Cookie header part.
  std::string signIn(const Account& account) {
    auto link = CreateLoginLink(*store_, account.id, "http://relay.test", now_);
    EXPECT_TRUE(link);
    auto res = request("GET", "/auth/link", link->substr(link->find('?') + 1));
    EXPECT_EQ(res.status, 303) << res.body;
    std::string cookie = header(res, "Set-Cookie");
    return cookie.substr(0, cookie.find(';'));
  }

  // The CSRF token of the signed-in browser, taken from its dashboard.
  std::string csrf(const std::string& cookie) {
    return hiddenValue(request("GET", "/", "", "", cookie).body, "csrf");
  }

  TempStore store_;
  DbThread db_;
  Hub hub_{*store_, db_, Logger::Discard(), std::chrono::seconds(30)};
  Clock::time_point now_ = Clock::now();
  WebUi web_{*store_, hub_, Logger::Discard(),
             WebOptions{"", "http://relay.test", false, [this] { return now_; }}};
  Account owner_, other_;
};

TEST_F(WebTest, SignInLinkWorksOnceBeforeItExpiresAndKeepsOnlyDigests) {
  auto link = CreateLoginLink(*store_, owner_.id, "http://relay.test/", now_);
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->starts_with("http://relay.test/auth/link?token=")) << *link;
  std::string query = link->substr(link->find('?') + 1);
  std::string token = *FormValue(query, "token");

  auto res = request("GET", "/auth/link", query);
  ASSERT_EQ(res.status, 303);
  EXPECT_EQ(header(res, "Location"), "/");
  std::string cookie = header(res, "Set-Cookie");
  EXPECT_TRUE(cookie.starts_with("orvel_session=")) << cookie;
  EXPECT_NE(cookie.find("; Path=/;"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; SameSite=Lax"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; Max-Age=604800"), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find("Secure"), std::string::npos) << cookie;  // plain http public URL
  std::string session = cookie.substr(0, cookie.find(';'));
  EXPECT_NE(request("GET", "/", "", "", session).body.find("Signed in as"), std::string::npos);

  // Used once: the same link again, and an unknown one, are refused without a session.
  for (const auto& q : {query, std::string("token=nope"), std::string()}) {
    SCOPED_TRACE(q);
    auto again = request("GET", "/auth/link", q);
    EXPECT_EQ(again.status, 400);
    EXPECT_TRUE(header(again, "Set-Cookie").empty());
  }

  // Neither the link's token nor the session's reaches the database file.
  std::string files;
  for (const char* suffix : {"", "-wal"}) {
    std::ifstream in(store_.Path() + suffix, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    files += all.str();
  }
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(files.find(token), std::string::npos);
  EXPECT_EQ(files.find(session.substr(session.find('=') + 1)), std::string::npos);

  // A link expires after its lifetime; a session after its own.
  auto late = CreateLoginLink(*store_, owner_.id, "http://relay.test", now_);
  ASSERT_TRUE(late);
  now_ += kLoginLinkLifetime + std::chrono::seconds(1);
  EXPECT_EQ(request("GET", "/auth/link", late->substr(late->find('?') + 1)).status, 400);
  now_ += kWebSessionLifetime;
  auto expired = request("GET", "/", "", "", session);
  EXPECT_EQ(expired.status, 200);
  EXPECT_EQ(expired.body.find("Signed in as"), std::string::npos);
  EXPECT_NE(expired.body.find("orvel-relay login-link"), std::string::npos);
}

TEST_F(WebTest, PagesBelowAPublicPathAndOverHttpsSetTheirCookieThere) {
  WebUi web(*store_, hub_, Logger::Discard(),
            WebOptions{"/orvel", "https://relay.test/orvel", true, [this] { return now_; }});
  RestApi rest(*store_, hub_, Logger::Discard());
  McpEndpoint mcp(*store_, hub_, Catalogue::Default(), Logger::Discard(), {});
  HttpRoutes routes("/orvel", rest, mcp, &web);
  auto link = CreateLoginLink(*store_, owner_.id, "https://relay.test/orvel", now_);
  ASSERT_TRUE(link);
  HttpRequest req;
  req.method = "GET";
  req.path = "/orvel/auth/link";
  req.query = link->substr(link->find('?') + 1);
  EXPECT_TRUE(routes.NeedsStore(req));
  std::optional<HttpResponse> res;
  routes.Handle(req, [&](HttpResponse r) { res = std::move(r); });
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 303) << res->body;
  EXPECT_EQ(header(*res, "Location"), "/orvel/");
  std::string cookie = header(*res, "Set-Cookie");
  EXPECT_NE(cookie.find("; Path=/orvel;"), std::string::npos) << cookie;
  EXPECT_TRUE(cookie.ends_with("; Secure")) << cookie;

  req.path = "/orvel";
  req.query.clear();
  routes.Handle(req, [&](HttpResponse r) { res = std::move(r); });
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("login-link"), std::string::npos);
  EXPECT_NE(header(*res, "Content-Security-Policy").find("default-src 'none'"), std::string::npos);
}

TEST_F(WebTest, CliSignInNeedsASessionAValidPortAndTheFormsToken) {
  // Without a session the page says how to get a link, and approving is refused.
  auto anonymous = request("GET", "/auth/cli-callback", "port=4000&state=abc");
  EXPECT_EQ(anonymous.status, 200);
  EXPECT_NE(anonymous.body.find("orvel-relay login-link"), std::string::npos);
  EXPECT_EQ(request("POST", "/auth/cli-callback", "", "port=4000&state=abc&csrf=x").status, 403);

  std::string cookie = signIn(owner_);
  struct Case {
    std::string query;
    int status;
  };
  const Case cases[] = {
      {"port=1&state=abc", 200},   {"port=65535&state=abc", 200},
      {"port=0&state=abc", 400},   {"port=65536&state=abc", 400},
      {"port=-1&state=abc", 400},  {"port=%2B80&state=abc", 400},
      {"port=80x&state=abc", 400}, {"port=&state=abc", 400},
      {"state=abc", 400},          {"port=4000", 400},
      {"port=4000&state=", 400},   {"port=4000&state=a%0Ab", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = request("GET", "/auth/cli-callback", c.query, "", cookie);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 200) {
      EXPECT_NE(res.body.find("owner"), std::string::npos);
    }
  }

  auto page = request("GET", "/auth/cli-callback", "port=4000&state=a%26b%3Dc%40evil.test%2F%23",
                      "", cookie);
  ASSERT_EQ(page.status, 200);
  const std::string token = hiddenValue(page.body, "csrf");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(hiddenValue(page.body, "state"), "a&amp;b=c@evil.test/#");
  auto keys_before = store_->ListApiKeys(owner_.id)->size();

  // A form without the session's token, or with another's, mints nothing.
  std::string other_token = csrf(signIn(other_));
  for (const auto& bad : {std::string(), std::string("&csrf=") + other_token,
                          std::string("&csrf=") + token.substr(1)}) {
    SCOPED_TRACE(bad);
    auto res = request("POST", "/auth/cli-callback", "", "port=4000&state=s" + bad, cookie);
    EXPECT_EQ(res.status, 403);
    EXPECT_TRUE(header(res, "Location").empty());
  }
  EXPECT_EQ(store_->ListApiKeys(owner_.id)->size(), keys_before);

  // Approved: a new key of this account goes to the loopback callback, the state escaped so
  // that it cannot name another host or path.
  auto approved = request("POST", "/auth/cli-callback", "",
                          "port=4000&state=a%26b%3Dc%40evil.test%2F%23&csrf=" + token, cookie);
  ASSERT_EQ(approved.status, 303) << approved.body;
  std::string location = header(approved, "Location");
  const std::string prefix =
      "http://127.0.0.1:4000/callback?state=a%26b%3Dc%40evil.test%2F%23&key=";
  ASSERT_TRUE(location.starts_with(prefix)) << location;
  std::string key = *FormValue(location.substr(location.find('?') + 1), "key");
  EXPECT_TRUE(key.starts_with("orvel_"));
  auto account = store_->AccountForKey(key);
  ASSERT_TRUE(account && *account);
  EXPECT_EQ((*account)->id, owner_.id);
  EXPECT_EQ(store_->ListApiKeys(owner_.id)->size(), keys_before + 1);

  // An invalid port is refused on approval as well.
  EXPECT_EQ(
      request("POST", "/auth/cli-callback", "", "port=0&state=s&csrf=" + token, cookie).status,
      400);
}

TEST_F(WebTest, DesktopSignInHandsTheKeyToAnOrvelLink) {
  std::string cookie = signIn(owner_);
  EXPECT_EQ(request("GET", "/auth/cli-callback", "mode=desktop", "", cookie).status, 400);
  EXPECT_EQ(request("GET", "/auth/cli-callback", "mode=desktop&state=a%0Ab", "", cookie).status,
            400);
  auto page = request("GET", "/auth/cli-callback", "mode=desktop&state=0123abcd", "", cookie);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(hiddenValue(page.body, "mode"), "desktop");
  EXPECT_EQ(hiddenValue(page.body, "state"), "0123abcd");
  const std::string token = hiddenValue(page.body, "csrf");
  EXPECT_EQ(request("POST", "/auth/cli-callback", "", "mode=desktop&state=0123abcd", cookie).status,
            403);

  auto approved = request("POST", "/auth/cli-callback", "",
                          "mode=desktop&state=0123abcd&csrf=" + token, cookie);
  ASSERT_EQ(approved.status, 303) << approved.body;
  const std::string location = header(approved, "Location");
  ASSERT_TRUE(location.starts_with("orvel://callback?key=orvel_")) << location;
  EXPECT_TRUE(location.ends_with("&state=0123abcd")) << location;
  auto key = FormValue(location.substr(location.find('?') + 1), "key");
  ASSERT_TRUE(key);
  auto account = store_->AccountForKey(*key);
  ASSERT_TRUE(account && *account);
  EXPECT_EQ((*account)->id, owner_.id);
  // The browser may follow a form to the orvel: link only because the policy names it.
  EXPECT_NE(
      header(page, "Content-Security-Policy").find("form-action 'self' http://127.0.0.1:* orvel:"),
      std::string::npos);
}

// The pages' one script runs only because the policy names its digest: a change to the script
// must change the digest with it.
TEST_F(WebTest, PolicyAllowsExactlyThePagesScript) {
  std::string cookie = signIn(owner_);
  for (const auto& res : {request("GET", "/", "", "", cookie), request("GET", "/")}) {
    const auto open = res.body.find("<script>");
    const auto close = res.body.find("</script>");
    ASSERT_NE(open, std::string::npos);
    const std::string script = res.body.substr(open + 8, close - open - 8);
    EXPECT_NE(script.find("__ORVEL_DESKTOP__"), std::string::npos);
    EXPECT_NE(res.body.find("<section id=\"desktop\" hidden>"), std::string::npos);
    EXPECT_NE(header(res, "Content-Security-Policy")
                  .find("script-src 'sha256-" + Base64Encode(Sha256(script)) + "'"),
              std::string::npos);
  }
}

TEST_F(WebTest, DashboardShowsAndDeletesOnlyTheAccountsOwnRemotes) {
  auto mine = store_->CreateRemote(owner_.id, "<b>laptop</b>");
  auto theirs = store_->CreateRemote(other_.id, "server");
  ASSERT_TRUE(mine && theirs);
  ASSERT_TRUE(store_->UpdateWorkspace(mine->id, "/home/me/src", ""));
  ASSERT_TRUE(store_->UpdateCapabilities(mine->id, {"files", "shell"}));
  auto link = std::make_shared<RecordingLink>();
  hub_.Attach(**store_->GetRemote(mine->id), link);

  std::string cookie = signIn(owner_);
  auto page = request("GET", "/", "", "", cookie);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("&lt;b&gt;laptop&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(page.body.find("<b>laptop"), std::string::npos);
  EXPECT_NE(page.body.find("status online"), std::string::npos);
  EXPECT_NE(page.body.find("/home/me/src"), std::string::npos);
  EXPECT_NE(page.body.find("files, shell"), std::string::npos);
  EXPECT_NE(page.body.find("&quot;url&quot;: &quot;http://relay.test/v1/mcp&quot;"),
            std::string::npos)
      << "the MCP configuration";
  EXPECT_EQ(page.body.find(theirs->id), std::string::npos);
  const std::string token = hiddenValue(page.body, "csrf");

  // Another account's remote answers like a missing one and stays.
  auto refused = request("POST", "/remotes/" + theirs->id + "/delete", "", "csrf=" + token, cookie);
  EXPECT_EQ(refused.status, 404);
  EXPECT_TRUE(*store_->GetRemote(theirs->id));
  // Without the form's token nothing is deleted.
  EXPECT_EQ(request("POST", "/remotes/" + mine->id + "/delete", "", "", cookie).status, 403);
  EXPECT_TRUE(*store_->GetRemote(mine->id));
  // GET never changes anything.
  EXPECT_EQ(request("GET", "/remotes/" + mine->id + "/delete", "", "", cookie).status, 405);

  auto deleted = request("POST", "/remotes/" + mine->id + "/delete", "", "csrf=" + token, cookie);
  EXPECT_EQ(deleted.status, 303);
  EXPECT_FALSE(*store_->GetRemote(mine->id));
  EXPECT_FALSE(hub_.IsOnline(mine->id));
  EXPECT_TRUE(link->closed);
}

TEST_F(WebTest, KeysAreCreatedShownOnceAndRevokedOnlyByTheirAccount) {
  std::string cookie = signIn(owner_);
  const std::string token = csrf(cookie);
  auto created = request("POST", "/keys", "", "label=ci+runner&csrf=" + token, cookie);
  ASSERT_EQ(created.status, 200);
  auto at = created.body.find("id=\"new-key\">");
  ASSERT_NE(at, std::string::npos);
  at += 13;
  std::string key = created.body.substr(at, created.body.find('<', at) - at);
  ASSERT_TRUE(key.starts_with("orvel_")) << key;
  EXPECT_NE(created.body.find("Bearer " + key), std::string::npos) << "the MCP configuration";
  EXPECT_TRUE(*store_->AccountForKey(key));
  auto dashboard = request("GET", "/", "", "", cookie).body;
  EXPECT_NE(dashboard.find("ci runner"), std::string::npos);
  EXPECT_EQ(dashboard.find(key), std::string::npos) << "shown only once";

  auto keys = store_->ListApiKeys(owner_.id);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  const std::string id = keys->front().id;

  // alice cannot revoke it; its owner can.
  std::string alice = signIn(other_);
  EXPECT_EQ(request("POST", "/keys/" + id + "/revoke", "", "csrf=" + csrf(alice), alice).status,
            404);
  EXPECT_TRUE(*store_->AccountForKey(key));
  EXPECT_EQ(request("POST", "/keys/" + id + "/revoke", "", "csrf=" + token, cookie).status, 303);
  EXPECT_FALSE(*store_->AccountForKey(key));
}

TEST_F(WebTest, SignOutEndsTheSession) {
  std::string cookie = signIn(owner_);
  const std::string token = csrf(cookie);
  EXPECT_EQ(request("POST", "/auth/logout", "", "", cookie).status, 403);
  auto res = request("POST", "/auth/logout", "", "csrf=" + token, cookie);
  EXPECT_EQ(res.status, 303);
  EXPECT_TRUE(header(res, "Set-Cookie").starts_with("orvel_session=; Path=/; Max-Age=0"));
  EXPECT_EQ(request("GET", "/", "", "", cookie).body.find("Signed in as"), std::string::npos);
}

TEST(WebTextTest, FormValuesDecodeAndBrokenEscapesAreAbsent) {
  struct Case {
    std::string encoded, name;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"a=1&b=x+y%2Bz", "b", "x y+z"}, {"a=1&a=2", "a", "1"},       {"a", "a", ""},
      {"a%3D=1", "a=", "1"},           {"ab=1", "a", std::nullopt}, {"a=%4", "a", std::nullopt},
      {"a=%zz", "a", std::nullopt},    {"", "a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(FormValue(c.encoded, c.name), c.value);
  }
  EXPECT_EQ(CookieValue("a=1; orvel_session=xyz ; b=2", "orvel_session"), "xyz");
  EXPECT_EQ(CookieValue("xorvel_session=1", "orvel_session"), "");
  EXPECT_EQ(HtmlEscape(R"(<a href="x">'&)"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;");
  EXPECT_EQ(QueryEscape("a b&c=d/é~"), "a%20b%26c%3Dd%2F%C3%A9~");
}

}  // namespace
}  // namespace orvel::relayserver
