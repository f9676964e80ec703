#include "relayserver/tunnel_front.h"

#include <gtest/gtest.h>

#include <optional>

#include "core/base64.h"
#include "relayserver/crypto.h"
#include "relayserver/routes.h"
#include "relayserver/test_support.h"
#include "relayserver/web_text.h"

namespace orvel::relayserver {
namespace {

namespace bj = boost::json;
using testing::RecordingLink;
using testing::TempStore;

TEST(TunnelHostTest, NamesATunnelOnlyAsOneLabelUnderTheDomain) {
  struct Case {
    std::string host;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const std::string id = "0b7c7f7e-1a2b-4c3d-8e9f-001122334455";
  const Case cases[] = {
      {"web--" + id + ".localhost", std::pair{"web", id}},
      {"Web--" + id + ".LocalHost:8780", std::pair{"web", id}},  // case and port do not matter
      {"my-app--" + id + ".localhost.", std::pair{"my-app", id}},
      {"a--b--" + id + ".localhost", std::pair{"a--b", id}},  // the last "--" splits
      {"localhost:8780", std::nullopt},
      {"web.localhost", std::nullopt},  // no remote
      {"--" + id + ".localhost", std::nullopt},
      {"web--.localhost", std::nullopt},
      {"x.web--" + id + ".localhost", std::nullopt},  // two labels
      {"web--" + id + ".localhost.evil.test", std::nullopt},
      {"web--" + id + "localhost", std::nullopt},
      {"web_x--" + id + ".localhost", std::nullopt},
      {"127.0.0.1:8780", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto got = ParseTunnelHost(c.host, "localhost");
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->tunnel, c.want->first);
    EXPECT_EQ(got->remote_id, c.want->second);
    EXPECT_EQ(got->host, c.want->first + "--" + id + ".localhost");
  }
}

TEST(TunnelHeadersTest, DropsHopByHopFieldsAndTheRelaysCredentials) {
  HttpRequest req;
  req.headers = {{"host", "web--x.localhost"},
                 {"connection", "keep-alive, X-Secret-Hop"},
                 {"x-secret-hop", "1"},
                 {"keep-alive", "timeout=5"},
                 {"te", "trailers"},
                 {"trailer", "x"},
                 {"transfer-encoding", "chunked"},
                 {"upgrade", "h2c"},
                 {"proxy-authorization", "Basic eA=="},
                 {"content-length", "3"},
                 {"x-api-key", "orvel_key"},
                 {"authorization", "Bearer orvel_key"},
                 {"cookie", "orvel_tunnel=t; app=1"},
                 {"cookie", "orvel_session=s"},
                 {"cookie", "theme=dark"},
                 {"accept", "text/html"},
                 {"accept", "*/*"},
                 {"accept-encoding", "gzip"}};
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(ForwardedHeaders(req), (Fields{{"cookie", "app=1; theme=dark"},
                                           {"accept", "text/html, */*"},
                                           {"accept-encoding", "gzip"}}));

  // The app's own credentials pass.
  req.headers = {{"authorization", "Basic dTpw"}, {"cookie", "orvel_tunnel=t"}};
  EXPECT_EQ(ForwardedHeaders(req), (Fields{{"authorization", "Basic dTpw"}}));
}

TEST(TunnelAnswerTest, SetCookieValuesComeApartAtCookieStartsOnly) {
  using List = std::vector<std::string>;
  EXPECT_EQ(SplitSetCookie("a=1, b=2"), (List{"a=1", "b=2"}));
  EXPECT_EQ(SplitSetCookie("a=1; Expires=Wed, 21 Oct 2037 07:28:00 GMT; Path=/, b=2; HttpOnly"),
            (List{"a=1; Expires=Wed, 21 Oct 2037 07:28:00 GMT; Path=/", "b=2; HttpOnly"}));
  EXPECT_EQ(SplitSetCookie("only=1"), (List{"only=1"}));
}

TEST(TunnelAnswerTest, DecodesTheBodyAndPassesOnlyEndToEndFields) {
  bj::object headers{{"Content-Type", "application/gzip"},
                     {"Content-Encoding", "gzip"},
                     {"Content-Length", "4"},
                     {"Connection", "close, X-Hop"},
                     {"X-Hop", "1"},
                     {"Keep-Alive", "timeout=5"},
                     {"Transfer-Encoding", "chunked"},
                     {"Proxy-Authenticate", "Basic"},
                     {"X-Split", "a\r\nInjected: 1"},
                     {"Set-Cookie", "a=1; Path=/, orvel_session=stolen, b=2"}};
  const std::string body("\x1f\x8b\0\xff", 4);
  bj::object result{{"statusCode", 201},
                    {"headers", headers},
                    {"body", Base64Encode(body)},
                    {"bodyEncoding", "base64"}};
  auto res = TunnelResponse(json::Write(result), false);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, body);
  EXPECT_TRUE(res->content_type.empty());
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(res->headers, (Fields{{"Content-Type", "application/gzip"},
                                  {"Content-Encoding", "gzip"},
                                  {"Set-Cookie", "a=1; Path=/"},
                                  {"Set-Cookie", "b=2"}}));

  // HEAD keeps the length of the body it did not get; 204 and 304 carry none.
  result["statusCode"] = 200;
  auto head = TunnelResponse(json::Write(result), true);
  ASSERT_TRUE(head);
  EXPECT_NE(std::find(head->headers.begin(), head->headers.end(),
                      std::pair<std::string, std::string>{"Content-Length", "4"}),
            head->headers.end());
  result["statusCode"] = 304;
  auto not_modified = TunnelResponse(json::Write(result), false);
  ASSERT_TRUE(not_modified);
  EXPECT_TRUE(not_modified->body.empty());

  // An interim or made-up status cannot be passed on as an answer; nor a broken body.
  for (int code : {101, 99, 600}) {
    result["statusCode"] = code;
    EXPECT_FALSE(TunnelResponse(json::Write(result), false)) << code;
  }
  result["statusCode"] = 200;
  result["body"] = "%%%";
  EXPECT_FALSE(TunnelResponse(json::Write(result), false));
}

class TunnelFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An account with one key and one remote.
    auto make = [this](std::string_view name, std::string& key, std::string& remote) {
      auto account = store_->CreateAccount(name);
      EXPECT_TRUE(account);
      auto minted = store_->CreateApiKey(account->id, "");
      auto registered = store_->CreateRemote(account->id, "laptop");
      EXPECT_TRUE(minted && registered);
      key = *minted;
      remote = registered->id;
      return *account;
    };
    owner_ = make("owner", key_, remote_);
    make("other", other_key_, other_remote_);
    link_id_ = hub_.Attach(**store_->GetRemote(remote_), link_);
    hub_.Attach(**store_->GetRemote(other_remote_), other_link_);
  }

  std::string host(std::string_view tunnel = "web") const {
    return std::string(tunnel) + "--" + remote_ + ".localhost:8780";
  }
  HttpRequest request(std::string method, std::string path,
                      std::vector<std::pair<std::string, std::string>> headers) const {
    HttpRequest req;
    req.method = std::move(method);
    auto q = path.find('?');
    req.path = path.substr(0, q);
    if (q != std::string::npos) req.query = path.substr(q + 1);
    req.headers = std::move(headers);
    if (!req.HasHeader("host")) req.headers.emplace_back("host", host());
    return req;
  }
  // The answer, when it came at once (without a call to the remote).
  std::optional<HttpResponse> handle(const HttpRequest& req) {
    auto out = std::make_shared<std::optional<HttpResponse>>();
    front_.Handle(req, [out](HttpResponse r) { *out = std::move(r); });
    return *out;
  }
  // Answers the last call sent to the owner's remote with result (or error) and returns it.
  bj::object answer(std::string_view result, std::string_view error = {}) {
    auto call = link_->Last();
    std::string id = json::Write(call.at("id"));
    std::string frame = error.empty()
                            ? fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{}}})", id, result)
                            : fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{}}})", id, error);
    hub_.OnFrame(remote_, link_id_, frame);
    return call;
  }
  std::string okAnswer(std::string_view body = "hi") {
    return json::Write(bj::object{{"statusCode", 200},
                                  {"headers", bj::object{{"Content-Type", "text/plain"}}},
                                  {"body", Base64Encode(body)},
                                  {"bodyEncoding", "base64"}});
  }
  // The Location of a 303, or the failure.
  std::string location(const HttpResponse& r) {
    EXPECT_EQ(r.status, 303) << r.body;
    for (const auto& [k, v] : r.headers) {
      if (k == "Location") return v;
    }
    return "";
  }
  // A dashboard session of the owner, as its cookie header.
  std::string dashboardCookie() {
    auto token = RandomToken(32);
    EXPECT_TRUE(store_->AddWebSession(owner_.id, *token, now_ + std::chrono::hours(1), now_));
    return std::string(kSessionCookie) + "=" + *token;
  }

  TempStore store_;
  DbThread db_;
  Hub hub_{*store_, db_, Logger::Discard(), std::chrono::seconds(30)};
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  TunnelFront front_{
      *store_, hub_, Logger::Discard(),
      TunnelFrontOptions{.public_url = "http://127.0.0.1:8780", .clock = [this] { return now_; }}};
  std::shared_ptr<RecordingLink> link_ = std::make_shared<RecordingLink>();
  std::shared_ptr<RecordingLink> other_link_ = std::make_shared<RecordingLink>();
  std::uint64_t link_id_ = 0;
  Account owner_;
  std::string key_, other_key_, remote_, other_remote_;
};

TEST_F(TunnelFrontTest, TheOwnersKeyForwardsTheRequestAndTheAnswerComesBack) {
  for (auto credential : {std::pair<std::string, std::string>{"x-api-key", key_},
                          {"authorization", "Bearer " + key_}}) {
    auto req = request("POST", "/api/items?id=2", {credential, {"content-type", "text/plain"}});
    req.body = "héllo";
    std::optional<HttpResponse> res;
    front_.Handle(req, [&](HttpResponse r) { res = std::move(r); });
    EXPECT_FALSE(res.has_value());
    auto call = answer(okAnswer("done"));
    EXPECT_EQ(call.at("method"), "tunnel/http-request");
    EXPECT_EQ(json::Write(call.at("params")),
              R"({"tunnel":"web","method":"POST","path":"/api/items?id=2",)"
              R"("headers":{"content-type":"text/plain"},"body":"héllo"})");
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "done");
  }
}

TEST_F(TunnelFrontTest, OnlyTheOwningAccountGetsThrough) {
  const std::size_t sent = link_->Frames().size();
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const Case cases[] = {
      {"no credentials", {}, 401},
      {"unknown key", {{"x-api-key", "orvel_nope"}}, 401},
      {"another account's key", {{"x-api-key", other_key_}}, 404},
      {"the dashboard's cookie", {{"cookie", dashboardCookie()}}, 401},
      {"a made-up tunnel cookie", {{"cookie", "orvel_tunnel=forged"}}, 401},
      // A browser without a session is sent to the dashboard (below), but not with a bad key.
      {"bad key from a browser", {{"x-api-key", "orvel_nope"}, {"accept", "text/html"}}, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = handle(request("GET", "/", c.headers));
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, c.status);
  }
  // The owner's key does not reach another account's remote either.
  auto theirs = handle(
      request("GET", "/", {{"host", "web--" + other_remote_ + ".localhost"}, {"x-api-key", key_}}));
  ASSERT_TRUE(theirs.has_value());
  EXPECT_EQ(theirs->status, 404);
  EXPECT_EQ(link_->Frames().size(), sent);
  EXPECT_TRUE(other_link_->Frames().empty());
}

TEST_F(TunnelFrontTest, ABrowserSessionComesFromTheDashboardThroughAOneTimeCode) {
  // Opened by hand, the tunnel sends the browser to the dashboard, keeping the path.
  auto first = handle(request("GET", "/page?x=1", {{"accept", "text/html,*/*"}}));
  ASSERT_TRUE(first.has_value());
  const std::string open = location(*first);
  ASSERT_TRUE(open.starts_with("http://127.0.0.1:8780/tunnels/open?")) << open;

  HttpRequest dash;
  dash.method = "GET";
  dash.path = "/tunnels/open";
  dash.query = open.substr(open.find('?') + 1);
  // Without a dashboard session the code is not minted.
  EXPECT_EQ(front_.OpenFromDashboard(dash).status, 401);
  dash.headers = {{"cookie", dashboardCookie()}};
  const std::string back = location(front_.OpenFromDashboard(dash));
  const std::string prefix = "http://web--" + remote_ + ".localhost:8780/__orvel/session?code=";
  ASSERT_TRUE(back.starts_with(prefix)) << back;
  const std::string trade = back.substr(back.find("/__orvel"));

  // The code works on its own host only...
  auto elsewhere = handle(request("GET", trade, {{"host", host("api")}}));
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_EQ(elsewhere->status, 400);
  // ...and once: the try on another host used it up.
  dash.headers = {{"cookie", dashboardCookie()}};
  const std::string again = location(front_.OpenFromDashboard(dash));
  const std::string trade2 = again.substr(again.find("/__orvel"));
  auto traded = handle(request("GET", trade2, {}));
  ASSERT_TRUE(traded.has_value());
  EXPECT_EQ(location(*traded), "/page?x=1");
  std::string set_cookie;
  for (const auto& [k, v] : traded->headers) {
    if (k == "Set-Cookie") set_cookie = v;
  }
  EXPECT_TRUE(set_cookie.starts_with("orvel_tunnel="));
  EXPECT_NE(set_cookie.find("; Path=/;"), std::string::npos);
  EXPECT_NE(set_cookie.find("HttpOnly; SameSite=Lax"), std::string::npos);
  EXPECT_EQ(set_cookie.find("Domain"), std::string::npos);  // this host only
  auto reused = handle(request("GET", trade2, {}));
  ASSERT_TRUE(reused.has_value());
  EXPECT_EQ(reused->status, 400);

  // The session opens this tunnel, and its cookie is not passed on to the app.
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  auto req = request("GET", "/page", {{"cookie", cookie + "; app=1"}});
  EXPECT_FALSE(handle(req).has_value());
  auto call = answer(okAnswer());
  EXPECT_EQ(json::Write(call.at("params").at("headers")), R"({"cookie":"app=1"})");
  // Not another tunnel of the same remote, and not past its lifetime.
  auto other = handle(request("GET", "/", {{"host", host("api")}, {"cookie", cookie}}));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->status, 401);
  now_ += kTunnelSessionLifetime;
  auto expired = handle(request("GET", "/", {{"cookie", cookie}}));
  ASSERT_TRUE(expired.has_value());
  EXPECT_EQ(expired->status, 401);
}

TEST_F(TunnelFrontTest, CodesExpireAndAreMintedOnlyForTheAccountsOwnRemotes) {
  HttpRequest dash;
  dash.method = "GET";
  dash.path = "/tunnels/open";
  dash.headers = {{"cookie", dashboardCookie()}};
  dash.query = "remote=" + other_remote_ + "&tunnel=web";
  EXPECT_EQ(front_.OpenFromDashboard(dash).status, 404);
  dash.query = "remote=" + remote_ + "&tunnel=Not_A_Label";
  EXPECT_EQ(front_.OpenFromDashboard(dash).status, 404);

  // A "next" that leaves the tunnel's origin lands on its root instead.
  dash.query = "remote=" + remote_ + "&tunnel=web&next=" + QueryEscape("//evil.test/");
  const std::string back = location(front_.OpenFromDashboard(dash));
  now_ += kTunnelCodeLifetime;
  auto late = handle(request("GET", back.substr(back.find("/__orvel")), {}));
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->status, 400);
  dash.headers = {{"cookie", dashboardCookie()}};
  const std::string fresh = location(front_.OpenFromDashboard(dash));
  auto traded = handle(request("GET", fresh.substr(fresh.find("/__orvel")), {}));
  ASSERT_TRUE(traded.has_value());
  EXPECT_EQ(location(*traded), "/");
}

TEST_F(TunnelFrontTest, FailuresOfTheRemoteBecomeGatewayAnswers) {
  auto send = [&](std::string_view error) {
    std::optional<HttpResponse> res;
    front_.Handle(request("GET", "/", {{"x-api-key", key_}}),
                  [&](HttpResponse r) { res = std::move(r); });
    answer("", error);
    return res;
  };
  auto missing = send(R"({"code":-32000,"message":"tunnel not found"})");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  auto refused = send(R"({"code":-32000,"message":"connection refused"})");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 502);
  EXPECT_EQ(refused->body, "tunnel: connection refused");

  auto binary = request("POST", "/", {{"x-api-key", key_}});
  binary.body = std::string("\xff\xfe", 2);
  auto res = handle(binary);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 415);

  hub_.Detach(remote_, link_id_);
  auto offline = handle(request("GET", "/", {{"x-api-key", key_}}));
  ASSERT_TRUE(offline.has_value());
  EXPECT_EQ(offline->status, 503);
}

TEST_F(TunnelFrontTest, RestRoutesListStartAndStopTunnelsOfTheAccountsRemotes) {
  RestApi rest(*store_, hub_, Logger::Discard());
  McpEndpoint mcp(*store_, hub_, Catalogue::Default(), Logger::Discard(), {});
  HttpRoutes routes("", rest, mcp, nullptr, &front_);
  auto call = [&](std::string method, std::string path, std::string body = "",
                  std::string key = "") {
    HttpRequest req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.body = std::move(body);
    req.headers = {{"x-api-key", key.empty() ? key_ : key}, {"host", "127.0.0.1:8780"}};
    EXPECT_TRUE(routes.NeedsStore(req));
    auto res = std::make_shared<std::optional<HttpResponse>>();
    routes.Handle(req, [res](HttpResponse r) { *res = std::move(r); });
    return res;
  };
  const std::string base = "/api/remotes/" + remote_ + "/tunnels";

  auto listed = call("GET", base);
  EXPECT_EQ(json::Write(answer(R"({"tunnels":[{"name":"web","port":3000},{"name":"Up","port":1}]})")
                            .at("method")),
            R"("tunnel/list")");
  ASSERT_TRUE(listed->has_value());
  EXPECT_EQ((*listed)->status, 200);
  EXPECT_EQ((*listed)->body, R"({"tunnels":[{"name":"web","port":3000,"url":"http://web--)" +
                                 remote_ + R"(.localhost:8780"},{"name":"Up","port":1}]})");

  auto started = call("POST", base, R"({"name":"web","port":3000})");
  auto sent = answer(R"({"status":"started"})");
  EXPECT_EQ(json::Write(sent.at("params")), R"({"name":"web","port":3000})");
  ASSERT_TRUE(started->has_value());
  EXPECT_EQ((*started)->status, 201);

  auto bad_port = call("POST", base, R"({"name":"web","port":0})");
  answer("", R"({"code":-32000,"message":"invalid port: 0"})");
  ASSERT_TRUE(bad_port->has_value());
  EXPECT_EQ((*bad_port)->status, 400);
  EXPECT_EQ((*bad_port)->body, "invalid port: 0");

  auto stopped = call("DELETE", base + "/web");
  EXPECT_EQ(json::Write(answer(R"({"status":"stopped"})").at("params")), R"({"name":"web"})");
  ASSERT_TRUE(stopped->has_value());
  EXPECT_EQ((*stopped)->status, 204);
  auto unknown = call("DELETE", base + "/gone");
  answer("", R"({"code":-32000,"message":"tunnel not found: gone"})");
  ASSERT_TRUE(unknown->has_value());
  EXPECT_EQ((*unknown)->status, 404);

  // Owner-checked like every remote route, before anything reaches a remote.
  const std::size_t frames = link_->Frames().size();
  auto theirs = call("GET", "/api/remotes/" + other_remote_ + "/tunnels");
  ASSERT_TRUE(theirs->has_value());
  EXPECT_EQ((*theirs)->status, 404);
  auto foreign_key = call("GET", base, "", other_key_);
  ASSERT_TRUE(foreign_key->has_value());
  EXPECT_EQ((*foreign_key)->status, 404);
  auto no_key = call("GET", base, "", "orvel_nope");
  ASSERT_TRUE(no_key->has_value());
  EXPECT_EQ((*no_key)->status, 401);
  auto wrong_method = call("PUT", base);
  ASSERT_TRUE(wrong_method->has_value());
  EXPECT_EQ((*wrong_method)->status, 405);
  EXPECT_EQ(link_->Frames().size(), frames);
  EXPECT_TRUE(other_link_->Frames().empty());
}

TEST_F(TunnelFrontTest, ATunnelHostIsTheFrontsWhateverThePathAndTheBasePath) {
  RestApi rest(*store_, hub_, Logger::Discard());
  McpEndpoint mcp(*store_, hub_, Catalogue::Default(), Logger::Discard(), {});
  HttpRoutes routes("/orvel", rest, mcp, nullptr, &front_);
  struct Case {
    std::string host, path;
    bool with_key;
    std::optional<int> status;  // none: forwarded to the remote
  };
  const Case cases[] = {
      {host(), "/health", false, 401},
      {host(), "/orvel/health", true, std::nullopt},
      {host(), "/orvel/api/remotes", true, std::nullopt},
      {host(), "/", true, std::nullopt},
      {"127.0.0.1:8780", "/orvel/health", false, 200},
      {"127.0.0.1:8780", "/orvel/tunnels/open", false, 401},
      {"127.0.0.1:8780", "/tunnels/open", false, 404},  // outside the base path
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + c.path);
    auto req = request("GET", c.path, {{"host", c.host}});
    if (c.with_key) req.headers.emplace_back("x-api-key", key_);
    const std::size_t sent = link_->Frames().size();
    auto res = std::make_shared<std::optional<HttpResponse>>();
    routes.Handle(req, [res](HttpResponse r) { *res = std::move(r); });
    if (!c.status) {
      EXPECT_FALSE(res->has_value());
      EXPECT_EQ(json::Write(answer(okAnswer()).at("params").at("path")), '"' + c.path + '"');
      ASSERT_TRUE(res->has_value());
      EXPECT_EQ((*res)->body, "hi");
      continue;
    }
    ASSERT_TRUE(res->has_value());
    EXPECT_EQ((*res)->status, *c.status);
    EXPECT_EQ(link_->Frames().size(), sent);
  }
}

}  // namespace
}  // namespace orvel::relayserver
