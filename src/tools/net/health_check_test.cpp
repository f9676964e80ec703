#include "tools/net/health_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "core/json.h"
#include "platform/test_http_server.h"

namespace orvel::tools {
namespace {

using platform::testing::LocalHttpServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kBlocked = "requests to private/internal addresses are not allowed";
// Names and the address run_in_netns.sh sets up.
constexpr const char* kPublicIp = "198.18.0.1";
constexpr const char* kPublicName = "public.orvel.test";
constexpr const char* kLoopbackName = "loopback.orvel.test";

Result<std::string> check(const std::string& raw_args) {
  return HealthCheckExecutor().Execute(Context::Background(), raw_args);
}

Result<std::string> checkUrl(const std::string& url, int timeout = 0) {
  boost::json::object args{{"url", url}, {"timeout", timeout}};
  return check(json::Write(args));
}

// The result object of a successful call.
boost::json::object resultOf(const Result<std::string>& r) {
  EXPECT_TRUE(r.has_value()) << r.error().message();
  if (!r) return {};
  auto content = json::Parse(*r).value().at("content").at(0).at("text").as_string();
  return json::Parse(content).value().as_object();
}

std::string hostUrl(const std::string& host, const LocalHttpServer& server,
                    const std::string& target = "/") {
  return "http://" + host + ":" + std::to_string(server.Port()) + target;
}

TEST(HealthCheck, TimeLimitDefaultsAndClamps) {
  EXPECT_EQ(HealthCheckTimeout(0), std::chrono::seconds(30));
  EXPECT_EQ(HealthCheckTimeout(-5), std::chrono::seconds(30));
  EXPECT_EQ(HealthCheckTimeout(7), std::chrono::seconds(7));
  EXPECT_EQ(HealthCheckTimeout(120), std::chrono::seconds(120));
  EXPECT_EQ(HealthCheckTimeout(500), std::chrono::seconds(120));
}

TEST(HealthCheck, BlockedHostsAndRanges) {
  struct Case {
    const char* host;
    bool blocked;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LOCALHOST", true},
      {"Metadata.Google.Internal", true},
      {"127.0.0.1", true},
      {"127.255.1.2", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.168.1.1", true},
      {"192.169.0.1", false},
      {"169.254.169.254", true},
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"::", true},
      {"::1", true},
      {"fc00::1", true},
      {"FD12:3456::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"::ffff:127.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"8.8.8.8", false},
      {"198.18.0.1", false},
      {"2001:db8::1", false},
      {"example.com", false},
      {"localhost.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBlockedHost(c.host), c.blocked) << c.host;
}

TEST(HealthCheck, UrlValidation) {
  struct Case {
    const char* url;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {"https://example.com/x?y=1", ""},
      {"HTTP://Example.COM", ""},
      {"example.com", "only http and https URLs are allowed"},
      {"ftp://example.com/file", "only http and https URLs are allowed"},
      {"file:///etc/passwd", "only http and https URLs are allowed"},
      {"http://", "url must have a host"},
      {"http:///path", "url must have a host"},
      {"http://LOCALHOST:8080/", std::string(kBlocked)},
      {"http://[::1]/", std::string(kBlocked)},
      {"http://169.254.169.254/latest/meta-data", std::string(kBlocked)},
      {"http://exa mple.com/", "invalid url: "},
  };
  for (const auto& c : cases) {
    auto st = ValidateUrl(c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.url << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.url;
      EXPECT_THAT(st.error().message(), StartsWith(c.error)) << c.url;
    }
  }
}

TEST(HealthCheck, ArgumentErrors) {
  EXPECT_EQ(check("").error().message(), "parse args: unexpected end of JSON input");
  EXPECT_THAT(check(R"({"url":5})").error().message(), StartsWith("parse args: "));
  EXPECT_EQ(check("null").error().message(), "url is required");
  EXPECT_EQ(check(R"({"url":""})").error().message(), "url is required");
  EXPECT_EQ(check(R"({"url":"ftp://example.com"})").error().message(),
            "only http and https URLs are allowed");
}

// Every form of this machine's own address is refused before the server sees a connection:
// literals by the URL check, 0.0.0.0 (which Linux connects to this machine) and the decimal
// form curl turns into 127.0.0.1 by the check of the address each connection is about to use.
TEST(HealthCheck, OwnMachineIsNeverConnectedTo) {
  LocalHttpServer server([](const auto&) { return LocalHttpServer::Response(200, "secret"); });
  for (const std::string host : {"127.0.0.1", "0.0.0.0", "2130706433", "0x7f.0.0.1"}) {
    auto r = checkUrl(hostUrl(host, server));
    ASSERT_FALSE(r.has_value()) << host;
    EXPECT_THAT(r.error().message(), HasSubstr(kBlocked)) << host;
  }
  EXPECT_EQ(server.Hits(), 0);
}

// The cases that need a server outside the blocked ranges (see run_in_netns.sh).
class HealthCheckInNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getenv("ORVEL_TEST_NETNS") == nullptr) {
      GTEST_SKIP() << "needs the network namespace of run_in_netns.sh";
    }
  }
};

TEST_F(HealthCheckInNetns, AnyStatusIsANormalResultWithCanonicalHeaders) {
  for (int status : {200, 404, 503}) {
    LocalHttpServer server(
        [status](const auto&) {
          return LocalHttpServer::Response(
              status, "body " + std::to_string(status),
              {"x-trace-id: abc", "set-cookie: a=1", "SET-COOKIE: b=2"});
        },
        kPublicIp);
    auto result = resultOf(checkUrl(server.Url("/status")));
    EXPECT_EQ(result.at("statusCode").as_int64(), status);
    EXPECT_EQ(result.at("bodyPreview").as_string(), "body " + std::to_string(status));
    const auto& headers = result.at("headers").as_object();
    EXPECT_EQ(headers.at("X-Trace-Id").as_string(), "abc");
    EXPECT_EQ(headers.at("Set-Cookie").as_string(), "a=1, b=2");
    EXPECT_EQ(headers.at("Content-Length").as_string(), std::to_string(4 + 1 + 3));
    EXPECT_GE(result.at("responseTime").as_int64(), 0);
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].method, "GET");
    EXPECT_EQ(server.Requests()[0].target, "/status");
  }
}

TEST_F(HealthCheckInNetns, PreviewIsTheFirst512BytesMadeValidText) {
  std::string big(10 * 1024, 'x');
  big.replace(0, 3, "abc");
  big[511] = 'Z';
  const std::string binary("PK\0\x03\xff\xfe ok", 9);
  LocalHttpServer server(
      [&](const LocalHttpServer::Request& req) {
        return LocalHttpServer::Response(200, req.target == "/big" ? big : binary);
      },
      kPublicIp);
  EXPECT_EQ(resultOf(checkUrl(server.Url("/big"))).at("bodyPreview").as_string(),
            big.substr(0, 512));
  EXPECT_EQ(resultOf(checkUrl(server.Url("/bin"))).at("bodyPreview").as_string(),
            "PK\xef\xbf\xbd\x03\xef\xbf\xbd ok");
}

TEST_F(HealthCheckInNetns, HostNamesAreCheckedByTheAddressTheyResolveTo) {
  LocalHttpServer loopback([](const auto&) { return LocalHttpServer::Response(200, "secret"); });
  LocalHttpServer public_server([](const auto&) { return LocalHttpServer::Response(200, "hi"); },
                                kPublicIp);
  EXPECT_EQ(resultOf(checkUrl(hostUrl(kPublicName, public_server))).at("bodyPreview"), "hi");

  auto r = checkUrl(hostUrl(kLoopbackName, loopback));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            fmt::format("request failed: Get \"{}\": dial tcp 127.0.0.1:{}: {}",
                        hostUrl(kLoopbackName, loopback), loopback.Port(), kBlocked));
  EXPECT_EQ(loopback.Hits(), 0);
}

TEST_F(HealthCheckInNetns, RedirectsAreFollowedHopByHopAndEachHopIsChecked) {
  LocalHttpServer loopback([](const auto&) { return LocalHttpServer::Response(200, "secret"); });
  const std::string to_literal = loopback.Url("/admin");
  const std::string to_name = hostUrl(kLoopbackName, loopback, "/admin");
  LocalHttpServer server(
      [&](const LocalHttpServer::Request& req) {
        if (req.target == "/start") return LocalHttpServer::Response(302, "", {"Location: next"});
        if (req.target == "/next") return LocalHttpServer::Response(200, "arrived");
        if (req.target == "/literal") {
          return LocalHttpServer::Response(301, "", {"Location: " + to_literal});
        }
        if (req.target == "/name")
          return LocalHttpServer::Response(307, "", {"Location: " + to_name});
        if (req.target == "/ftp") {
          return LocalHttpServer::Response(302, "", {"Location: ftp://example.com/"});
        }
        return LocalHttpServer::Response(302, "", {"Location: /loop"});
      },
      kPublicIp);

  auto arrived = resultOf(checkUrl(server.Url("/start")));
  EXPECT_EQ(arrived.at("statusCode").as_int64(), 200);
  EXPECT_EQ(arrived.at("bodyPreview").as_string(), "arrived");

  EXPECT_EQ(checkUrl(server.Url("/literal")).error().message(),
            fmt::format("request failed: Get \"{}\": {}", to_literal, kBlocked));
  EXPECT_THAT(checkUrl(server.Url("/name")).error().message(),
              AllOf(StartsWith("request failed: Get \"" + to_name + "\": dial tcp 127.0.0.1:"),
                    HasSubstr(kBlocked)));
  EXPECT_EQ(checkUrl(server.Url("/ftp")).error().message(),
            "request failed: Get \"ftp://example.com/\": only http and https URLs are allowed");
  EXPECT_EQ(loopback.Hits(), 0);

  const int before = server.Hits();
  EXPECT_EQ(
      checkUrl(server.Url("/loop")).error().message(),
      fmt::format("request failed: Get \"{}\": stopped after 10 redirects", server.Url("/loop")));
  EXPECT_EQ(server.Hits() - before, 11);
}

TEST_F(HealthCheckInNetns, ASlowServerFailsAtTheTimeLimit) {
  LocalHttpServer server(
      [](const auto&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        return LocalHttpServer::Response(200, "late");
      },
      kPublicIp);
  EXPECT_EQ(checkUrl(server.Url("/slow"), 1).error().message(),
            fmt::format("request failed: Get \"{}\": timed out after 1s", server.Url("/slow")));
}

// A proxy from the environment would be the address that gets checked, and it would fetch
// the private address on the tool's behalf.
TEST_F(HealthCheckInNetns, ProxySettingsAreIgnored) {
  LocalHttpServer proxy([](const auto&) { return LocalHttpServer::Response(200, "via proxy"); },
                        kPublicIp);
  LocalHttpServer loopback([](const auto&) { return LocalHttpServer::Response(200, "secret"); });
  LocalHttpServer direct([](const auto&) { return LocalHttpServer::Response(200, "direct"); },
                         kPublicIp);
  const std::string proxy_url = proxy.Url("");
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    setenv(name, proxy_url.c_str(), 1);
  }
  auto refused = checkUrl(hostUrl(kLoopbackName, loopback));
  auto fetched = checkUrl(hostUrl(kPublicName, direct));
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    unsetenv(name);
  }
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), HasSubstr(kBlocked));
  EXPECT_EQ(resultOf(fetched).at("bodyPreview").as_string(), "direct");
  EXPECT_EQ(proxy.Hits(), 0);
  EXPECT_EQ(loopback.Hits(), 0);
}

}  // namespace
}  // namespace orvel::tools
