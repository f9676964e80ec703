#include "tools/net/tunnel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/base64.h"
#include "core/json.h"
#include "platform/test_http_server.h"

namespace orvel::tools {
namespace {

using platform::testing::LocalHttpServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class TunnelTest : public ::testing::Test {
 protected:
  // The whole answer as the relay would read it.
  std::string call(const std::string& method, const std::string& params) {
    jsonrpc::JsonRpcRequest req{.id = "7", .method = method, .params = params};
    auto resp = handler_.Handle(Context::Background(), req);
    if (!resp) return "no answer";
    auto text = jsonrpc::EncodeResponse(*resp);
    return text ? *text : "unencodable: " + text.error().message();
  }
  std::string tool(ToolExecutor&& t, const std::string& raw_args) {
    auto r = t.Execute(Context::Background(), raw_args);
    if (!r) return "error: " + r.error().message();
    return std::string(json::Parse(*r).value().at("content").at(0).at("text").as_string());
  }
  // The result object of a "tunnel/http-request", or the error's text.
  boost::json::object forward(const boost::json::object& params) {
    const std::string answer = call("tunnel/http-request", json::Write(params));
    auto v = json::Parse(answer).value().as_object();
    if (v.contains("error")) return {{"error", v.at("error").at("message")}};
    return v.at("result").as_object();
  }
  static std::string body(const boost::json::object& result) {
    EXPECT_EQ(result.at("bodyEncoding"), "base64");
    return Base64Decode(result.at("body").as_string()).value();
  }

  std::shared_ptr<TunnelManager> tunnels_ = std::make_shared<TunnelManager>();
  TunnelHandler handler_{tunnels_, {.timeout = std::chrono::seconds(5)}};
};

std::string answer(std::string_view result) {
  return R"({"jsonrpc":"2.0","id":7,"result":)" + std::string(result) + "}";
}
std::string error(int code, std::string_view message) {
  return R"({"jsonrpc":"2.0","id":7,"error":{"code":)" + std::to_string(code) + R"(,"message":")" +
         std::string(message) + "\"}}";
}

TEST_F(TunnelTest, ToolsEditOneTable) {
  EXPECT_EQ(tool(TunnelListExecutor(tunnels_), ""), "[]");
  struct Case {
    std::string args, want;
  };
  const Case cases[] = {
      {R"({"name":"web","port":3000})", R"(tunnel "web" registered on port 3000)"},
      {R"({"name":"web","port":3001})", R"(tunnel "web" registered on port 3001)"},
      {R"({"name":"low","port":1})", R"(tunnel "low" registered on port 1)"},
      {R"({"name":"high","port":65535})", R"(tunnel "high" registered on port 65535)"},
      {R"({"name":"zero","port":0})", "error: invalid port: 0"},
      {R"({"name":"big","port":65536})", "error: invalid port: 65536"},
      {R"({"name":"neg","port":-1})", "error: invalid port: -1"},
      {R"({"port":80})", "error: tunnel name is required"},
      {R"({"name":"x","port":"80"})", "error: parse args: json: cannot unmarshal string"},
      {"", "error: parse args: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(tool(TunnelStartExecutor(tunnels_), c.args), StartsWith(c.want)) << c.args;
  }
  EXPECT_EQ(tool(TunnelListExecutor(tunnels_), ""),
            R"([{"name":"high","port":65535},{"name":"low","port":1},{"name":"web","port":3001}])");
  EXPECT_EQ(tool(TunnelStopExecutor(tunnels_), R"({"name":"web","port":"ignored"})"),
            R"(tunnel "web" stopped)");
  EXPECT_EQ(tool(TunnelStopExecutor(tunnels_), R"({"name":"web"})"),
            "error: tunnel not found: web");
  EXPECT_EQ(tunnels_->Port("low"), 1);
  EXPECT_EQ(tunnels_->Port("LOW"), std::nullopt);
}

TEST_F(TunnelTest, RelayMethods) {
  struct Case {
    std::string method, params, want;
  };
  const Case cases[] = {
      {"tunnel/list", "", answer(R"({"tunnels":[]})")},
      {"tunnel/start", R"({"name":"api","port":8080})", answer(R"({"status":"started"})")},
      {"tunnel/list", "null", answer(R"({"tunnels":[{"name":"api","port":8080}]})")},
      {"tunnel/start", R"({"name":"api","port":70000})", error(-32000, "invalid port: 70000")},
      {"tunnel/start", R"({"port":1})", error(-32000, "tunnel name is required")},
      {"tunnel/start", "[1]",
       error(-32602,
             "invalid params: json: cannot unmarshal array into value of type "
             "TunnelStartParams")},
      {"tunnel/stop", R"({"name":"nope"})", error(-32000, "tunnel not found: nope")},
      {"tunnel/stop", R"({"name":"api"})", answer(R"({"status":"stopped"})")},
      {"tunnel/http-response", "not even json", answer(R"({"status":"acknowledged"})")},
      {"tunnel/http-request", R"({"tunnel":"api"})", error(-32000, "tunnel not found")},
      {"tunnel/http-request", R"({"tunnel":"api","headers":["x"]})",
       error(-32602,
             "invalid params: json: cannot unmarshal array into field headers of type "
             "map[string]string")},
      {"tunnel/open", "{}", error(-32601, "unknown tunnel method: tunnel/open")},
      {"tunnel/List", "{}", error(-32601, "unknown tunnel method: tunnel/List")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.method, c.params), c.want) << c.method << " " << c.params;
  }
}

TEST_F(TunnelTest, ForwardsTheRequestAsGivenButForTheFieldsTheDaemonOwns) {
  LocalHttpServer server([](const LocalHttpServer::Request& req) {
    return LocalHttpServer::Response(201, "seen " + req.method + " " + req.target,
                                     {"set-cookie: a=1", "Set-Cookie: b=2", "x-app: yes"});
  });
  ASSERT_TRUE(tunnels_->Start("app", server.Port()));

  auto plain = forward({{"tunnel", "app"}, {"path", "api/items?id=2"}});
  EXPECT_EQ(plain.at("statusCode").as_int64(), 201);
  EXPECT_EQ(body(plain), "seen GET /api/items?id=2");
  EXPECT_EQ(plain.at("headers").at("Set-Cookie"), "a=1, b=2");
  EXPECT_EQ(plain.at("headers").at("X-App"), "yes");
  EXPECT_EQ(body(forward({{"tunnel", "app"}})), "seen GET /");
  EXPECT_EQ(body(forward({{"tunnel", "app"}, {"path", "/a b/caf\xc3\xa9"}})),
            "seen GET /a%20b/caf%C3%A9");

  const std::string big(3 << 20, 'b');  // large enough for a client to want 100-continue
  auto posted = forward({{"tunnel", "app"},
                         {"method", "PUT"},
                         {"path", "/upload"},
                         {"body", big},
                         {"headers",
                          {{"x-request-id", "r1"},
                           {"Host", "evil.example"},
                           {"content-length", "5"},
                           {"Transfer-Encoding", "chunked"},
                           {"Trailer", "X-Sum"},
                           {"Expect", "100-continue"},
                           {"Connection", "upgrade"},
                           {"Upgrade", "websocket"}}}});
  EXPECT_EQ(body(posted), "seen PUT /upload");
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  const auto& put = requests[3];
  EXPECT_EQ(put.body, big);
  EXPECT_THAT(put.head, HasSubstr("\r\nX-Request-Id: r1\r\n"));
  EXPECT_THAT(put.head, HasSubstr("\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n"));
  EXPECT_THAT(put.head, HasSubstr("\r\nContent-Length: " + std::to_string(big.size()) + "\r\n"));
  for (const char* absent :
       {"Transfer-Encoding", "Trailer", "Expect", "Connection", "Upgrade", "Accept-Encoding"}) {
    EXPECT_FALSE(put.HasHeader(absent)) << absent << " in\n" << put.head;
  }
}

TEST_F(TunnelTest, AnswersComeBackAsTheLocalServerSentThem) {
  LocalHttpServer elsewhere([](const auto&) { return LocalHttpServer::Response(200, "other"); });
  const std::string gz(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x03\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00",
      20);
  LocalHttpServer server([&](const LocalHttpServer::Request& req) {
    if (req.target == "/moved") {
      return LocalHttpServer::Response(302, "", {"Location: " + elsewhere.Url("/x")});
    }
    if (req.target == "/gzip")
      return LocalHttpServer::Response(200, gz, {"Content-Encoding: gzip"});
    if (req.target == "/missing") return LocalHttpServer::Response(404, "no such page");
    // HEAD: the length of the body a GET would get, and no body.
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nConnection: close\r\n\r\n");
  });
  ASSERT_TRUE(tunnels_->Start("app", server.Port()));

  auto moved = forward({{"tunnel", "app"}, {"path", "/moved"}});
  EXPECT_EQ(moved.at("statusCode").as_int64(), 302);
  EXPECT_EQ(moved.at("headers").at("Location").as_string(), elsewhere.Url("/x"));
  EXPECT_EQ(elsewhere.Hits(), 0);

  auto zipped =
      forward({{"tunnel", "app"}, {"path", "/gzip"}, {"headers", {{"Accept-Encoding", "gzip"}}}});
  EXPECT_EQ(body(zipped), gz);
  EXPECT_EQ(zipped.at("headers").at("Content-Encoding"), "gzip");
  EXPECT_EQ(zipped.at("headers").at("Content-Length"), "20");

  auto missing = forward({{"tunnel", "app"}, {"path", "/missing"}});
  EXPECT_EQ(missing.at("statusCode").as_int64(), 404);
  EXPECT_EQ(body(missing), "no such page");

  auto head = forward({{"tunnel", "app"}, {"method", "HEAD"}, {"path", "/page"}});
  ASSERT_FALSE(head.contains("error")) << head.at("error");
  EXPECT_EQ(head.at("statusCode").as_int64(), 200);
  EXPECT_EQ(head.at("headers").at("Content-Length"), "1234");
  EXPECT_EQ(body(head), "");
}

TEST_F(TunnelTest, RefusesRequestsThatWouldSmuggleLines) {
  LocalHttpServer server([](const auto&) { return LocalHttpServer::Response(200, "ok"); });
  ASSERT_TRUE(tunnels_->Start("app", server.Port()));
  struct Case {
    boost::json::object params;
    std::string error;
  };
  const Case cases[] = {
      {{{"method", "GET / HTTP/1.1\r\nX-Evil: 1\r\n\r\nGET"}}, "invalid method "},
      {{{"method", "GE T"}}, "invalid method \"GE T\""},
      {{{"headers", {{"X-A\r\nX-Evil", "1"}}}}, "invalid header field name \"X-A\\r\\nX-Evil\""},
      {{{"headers", {{"Bad Name", "1"}}}}, "invalid header field name \"Bad Name\""},
      {{{"headers", {{"X:Y", "1"}}}}, "invalid header field name \"X:Y\""},
      {{{"headers", {{"X-A", "1\r\nX-Evil: 2"}}}}, "invalid header field value for \"X-A\""},
      {{{"headers", {{"X-A", std::string("1\0", 2)}}}}, "invalid header field value for \"X-A\""},
      {{{"path", "/x HTTP/1.1\r\nX-Evil: 1"}}, "invalid path "},
  };
  for (auto c : cases) {
    c.params["tunnel"] = "app";
    auto r = forward(c.params);
    ASSERT_TRUE(r.contains("error")) << json::Write(c.params);
    EXPECT_THAT(std::string(r.at("error").as_string()), StartsWith(c.error));
  }
  EXPECT_EQ(server.Hits(), 0);
}

TEST_F(TunnelTest, BodyLimitTimeLimitAndNothingListening) {
  const std::string huge((60 << 20), 'z');
  LocalHttpServer server([&](const LocalHttpServer::Request& req) {
    if (req.target == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    return LocalHttpServer::Response(req.target == "/huge" ? 206 : 200,
                                     req.target == "/huge" ? huge : "late");
  });
  ASSERT_TRUE(tunnels_->Start("app", server.Port()));

  {
    // Read straight from the raw result: parsing 70 MB of JSON would only cost memory.
    auto cut =
        handler_.Handle(Context::Background(), {.id = "1",
                                                .method = "tunnel/http-request",
                                                .params = R"({"tunnel":"app","path":"/huge"})"});
    ASSERT_TRUE(cut && !cut->error);
    const std::string_view result = cut->result;
    const std::string_view head =
        R"({"statusCode":206,"headers":{"Connection":"close","Content-Length":"62914560"},"body":")";
    const std::string_view tail = R"(","bodyEncoding":"base64"})";
    ASSERT_TRUE(result.starts_with(head) && result.ends_with(tail)) << result.substr(0, 200);
    auto got = Base64Decode(result.substr(head.size(), result.size() - head.size() - tail.size()));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), kMaxTunnelBody);
    EXPECT_EQ(*got, huge.substr(0, kMaxTunnelBody));
  }

  TunnelHandler quick(tunnels_, {.timeout = std::chrono::seconds(1)});
  auto slow = quick.Handle(
      Context::Background(),
      {.id = "1", .method = "tunnel/http-request", .params = R"({"tunnel":"app","path":"/slow"})"});
  ASSERT_TRUE(slow && slow->error);
  EXPECT_EQ(slow->error->code, -32000);
  EXPECT_EQ(slow->error->message, "Get \"" + server.Url("/slow") + "\": timed out after 1s");

  // A port where nothing listens: the connection error, not a hang.
  std::uint16_t closed_port = 0;
  {
    LocalHttpServer gone([](const auto&) { return std::string(); });
    closed_port = gone.Port();
  }
  ASSERT_TRUE(tunnels_->Start("gone", closed_port));
  auto refused = forward({{"tunnel", "gone"}});
  ASSERT_TRUE(refused.contains("error"));
  EXPECT_THAT(std::string(refused.at("error").as_string()),
              StartsWith("Get \"http://127.0.0.1:" + std::to_string(closed_port) + "/\": "));
}

}  // namespace
}  // namespace orvel::tools
