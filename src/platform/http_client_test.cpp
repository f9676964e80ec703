#include "platform/http_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "platform/test_http_server.h"

namespace orvel::platform {
namespace {

using namespace std::chrono_literals;
using testing::LocalHttpServer;

std::string errorOf(const Result<HttpResponse>& r) {
  return r.has_value() ? "(success " + std::to_string(r->status) + ")" : r.error().message();
}

TEST(HttpFetch, GetsStatusHeadersAndBodyDirectlyWithoutAskingForCompression) {
  LocalHttpServer server([](const LocalHttpServer::Request&) {
    return LocalHttpServer::Response(503, "down",
                                     {"X-One: a", "Set-Cookie: x=1", "Set-Cookie: y=2"});
  });
  // A proxy from the environment is never used: this one would refuse the connection.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  auto r = HttpFetch({.url = server.Url("/path?q=1"), .headers = {{"X-API-Key", "k1"}}});
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "down");
  EXPECT_EQ(r->Header("x-one"), "a");
  int cookies = 0;
  for (const auto& h : r->headers) cookies += h.name == "Set-Cookie";
  EXPECT_EQ(cookies, 2);
  ASSERT_EQ(server.Requests().size(), 1u);
  const auto req = server.Requests()[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/path?q=1");
  EXPECT_TRUE(req.HasHeader("X-API-Key"));
  EXPECT_FALSE(req.HasHeader("Accept-Encoding"));
}

TEST(HttpFetch, SendsBodiesWithTheirLengthOnlyAndHeadReadsNoBody) {
  LocalHttpServer server([](const LocalHttpServer::Request& req) {
    if (req.method == "HEAD") {
      // Announces a body it never sends: the client must not wait for it.
      return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    }
    return LocalHttpServer::Response(201, std::to_string(req.body.size()));
  });
  const std::string big(2 * 1024 * 1024, 'b');
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    auto r = HttpFetch({.method = method, .url = server.Url(), .body = big});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->body, std::to_string(big.size()));
    const auto req = server.Requests().back();
    EXPECT_EQ(req.method, method);
    EXPECT_FALSE(req.HasHeader("Expect"));
    EXPECT_FALSE(req.HasHeader("Content-Type"));
    EXPECT_FALSE(req.HasHeader("Transfer-Encoding"));
  }
  auto post = HttpFetch({.method = "POST", .url = server.Url()});
  ASSERT_TRUE(post.has_value()) << post.error().message();
  EXPECT_TRUE(server.Requests().back().HasHeader("Content-Length"));

  auto head = HttpFetch({.method = "HEAD", .url = server.Url(), .timeout = 20s});
  ASSERT_TRUE(head.has_value()) << head.error().message();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
}

TEST(HttpFetch, RedirectsComeBackUnfollowed) {
  LocalHttpServer elsewhere(
      [](const LocalHttpServer::Request&) { return LocalHttpServer::Response(200, "followed"); });
  LocalHttpServer server([&](const LocalHttpServer::Request&) {
    return LocalHttpServer::Response(302, "", {"Location: " + elsewhere.Url()});
  });
  auto r = HttpFetch({.url = server.Url(), .headers = {{"X-API-Key", "secret"}}});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->Header("Location"), elsewhere.Url());
  EXPECT_EQ(elsewhere.Hits(), 0);
}

TEST(HttpFetch, ARefusedAddressNeverSeesAConnection) {
  LocalHttpServer server(
      [](const LocalHttpServer::Request&) { return LocalHttpServer::Response(200, "ok"); });
  std::vector<std::string> seen;
  auto r = HttpFetch({.url = "http://localhost:" + std::to_string(server.Port()) + "/",
                      .check_address = [&](const PeerAddress& peer) -> Status {
                        seen.push_back(peer.ToString());
                        return Fail(Error("address " + peer.ToString() + " is not allowed"));
                      }});
  ASSERT_FALSE(r.has_value());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(errorOf(r), "Get \"http://localhost:" + std::to_string(server.Port()) +
                            "/\": address " + seen.back() + " is not allowed");
  EXPECT_EQ(server.Hits(), 0);
  for (const auto& s : seen) {
    EXPECT_TRUE(s == "127.0.0.1:" + std::to_string(server.Port()) ||
                s == "[::1]:" + std::to_string(server.Port()))
        << s;
  }
}

TEST(HttpFetch, BodyLimitFailsOrTruncates) {
  LocalHttpServer server([](const LocalHttpServer::Request&) {
    return LocalHttpServer::Response(200, std::string(100000, 'x'));
  });
  auto failed = HttpFetch({.url = server.Url(), .max_body = 1000});
  EXPECT_EQ(errorOf(failed), "Get \"" + server.Url() + "\": response body exceeds 1000 bytes");

  auto cut = HttpFetch({.url = server.Url(), .max_body = 512, .on_limit = BodyLimit::kTruncate});
  ASSERT_TRUE(cut.has_value()) << cut.error().message();
  EXPECT_EQ(cut->body, std::string(512, 'x'));
  EXPECT_TRUE(cut->truncated);

  auto whole =
      HttpFetch({.url = server.Url(), .max_body = 100000, .on_limit = BodyLimit::kTruncate});
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  EXPECT_EQ(whole->body.size(), 100000u);
  EXPECT_FALSE(whole->truncated);
}

TEST(HttpFetch, TimeLimitAndCancellationEndASlowExchange) {
  LocalHttpServer server([](const LocalHttpServer::Request&) {
    std::this_thread::sleep_for(3s);
    return LocalHttpServer::Response(200, "late");
  });
  auto timed = HttpFetch({.url = server.Url(), .timeout = 300ms});
  EXPECT_EQ(errorOf(timed), "Get \"" + server.Url() + "\": timed out after 300ms");

  Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  auto cancelled = HttpFetch({.url = server.Url()}, ctx);
  canceller.join();
  EXPECT_EQ(errorOf(cancelled), "Get \"" + server.Url() + "\": context canceled");
}

TEST(HttpFetch, RefusesInjectedFieldsAndReportsTransportErrors) {
  struct Case {
    HttpRequest request;
    std::string want;
  } cases[] = {
      {{.url = "http://127.0.0.1:1/", .headers = {{"X-A", "v\r\nInjected: 1"}}},
       "Get \"http://127.0.0.1:1/\": invalid header field X-A"},
      {{.url = "http://127.0.0.1:1/", .headers = {{"Bad Name", "v"}}},
       "Get \"http://127.0.0.1:1/\": invalid header field Bad Name"},
      {{.method = "GET /x HTTP/1.1\r\n", .url = "http://127.0.0.1:1/"},
       "Get /x http/1.1\r\n \"http://127.0.0.1:1/\": invalid method"},
      {{.url = "file:///etc/passwd"}, ""},
      {{.url = "http://127.0.0.1:1/"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.url);
    auto r = HttpFetch(c.request);
    ASSERT_FALSE(r.has_value());
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().message(), c.want);
    } else {
      EXPECT_TRUE(r.error().message().starts_with("Get \"" + c.request.url + "\": "))
          << r.error().message();
    }
  }
}

}  // namespace
}  // namespace orvel::platform
