#include "api/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/test_http_server.h"

namespace orvel::api {
namespace {

using platform::testing::LocalHttpServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ApiClientTest, SendsTheKeyOnlyWhenThereIsOneAndAppendsThePathAsItIs) {
  LocalHttpServer server([](const LocalHttpServer::Request&) {
    return LocalHttpServer::Response(200, "[]", {"Content-Type: application/json"});
  });
  ASSERT_TRUE(Client(server.Url("/api"), "orvel_k1").ListRemotes().has_value());
  ASSERT_TRUE(Client(server.Url("/api"), "").ListRemotes().has_value());
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/remotes");
  EXPECT_THAT(reqs[0].head, HasSubstr("\r\nX-API-Key: orvel_k1\r\n"));
  EXPECT_FALSE(reqs[1].HasHeader("x-api-key"));
}

TEST(ApiClientTest, RegistersWithAJsonBodyAndDecodesTheAnswer) {
  LocalHttpServer server([](const LocalHttpServer::Request&) {
    return LocalHttpServer::Response(201, R"({"id":"r1","name":"box","secret":"s3","x":1})");
  });
  auto reg = Client(server.Url(""), "orvel_k").RegisterRemote("box \"1\"");
  ASSERT_TRUE(reg.has_value()) << reg.error().message();
  EXPECT_EQ(reg->id, "r1");
  EXPECT_EQ(reg->secret, "s3");
  auto req = server.Requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.body, R"({"name":"box \"1\""})");
  EXPECT_THAT(req.head, HasSubstr("\r\nContent-Type: application/json\r\n"));
}

TEST(ApiClientTest, ErrorStatusesCarryTheBodyAsReceived) {
  struct Case {
    int status;
    std::string body;
    std::string want;
    bool not_found;
  };
  for (const Case& c : {Case{401, "unauthorized", "API error 401: unauthorized", false},
                        Case{404, "remote not found\n", "API error 404: remote not found\n", true},
                        Case{500, "", "API error 500: ", false}}) {
    LocalHttpServer server([&](const LocalHttpServer::Request&) {
      return LocalHttpServer::Response(c.status, c.body);
    });
    Status st = Client(server.Url(""), "orvel_k").DeleteRemote("r1");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(st.error().kind() == kNotFound, c.not_found) << c.status;
    EXPECT_EQ(server.Requests().at(0).target, "/remotes/r1");
    EXPECT_EQ(server.Requests().at(0).method, "DELETE");
  }
}

// A redirect would carry the key to whatever host the answer names.
TEST(ApiClientTest, NeverFollowsARedirectWithTheKey) {
  LocalHttpServer elsewhere(
      [](const LocalHttpServer::Request&) { return LocalHttpServer::Response(200, "[]"); });
  LocalHttpServer server([&](const LocalHttpServer::Request&) {
    return LocalHttpServer::Response(307, "", {"Location: " + elsewhere.Url("/remotes")});
  });
  auto list = Client(server.Url(""), "orvel_secret").ListRemotes();
  EXPECT_FALSE(list.has_value());
  EXPECT_EQ(elsewhere.Hits(), 0);
}

TEST(ApiClientTest, DecodesRemoteRecords) {
  LocalHttpServer server([](const LocalHttpServer::Request&) {
    return LocalHttpServer::Response(
        200,
        R"([{"id":"a","name":"one","type":"machine","status":"online","capabilities":["files","shell"],)"
        R"("lastSeenAt":"2026-01-02T03:04:05Z","workspace":"/w"},)"
        R"({"id":"b","name":"two","capabilities":null,"lastSeenAt":null}])");
  });
  auto list = Client(server.Url(""), "orvel_k").ListRemotes();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].capabilities, (std::vector<std::string>{"files", "shell"}));
  EXPECT_EQ((*list)[0].last_seen_at, "2026-01-02T03:04:05Z");
  EXPECT_EQ((*list)[1].name, "two");
  EXPECT_TRUE((*list)[1].capabilities.empty());
  EXPECT_FALSE((*list)[1].last_seen_at.has_value());
}

TEST(ApiClientTest, BodiesThatAreNotTheExpectedJsonFail) {
  for (std::string body : {"", "{", R"({"id":"a"})", R"([{"id":1}])"}) {
    LocalHttpServer server(
        [&](const LocalHttpServer::Request&) { return LocalHttpServer::Response(200, body); });
    EXPECT_FALSE(Client(server.Url(""), "orvel_k").ListRemotes().has_value()) << body;
  }
}

TEST(ApiClientTest, TransportFailuresNameTheRequest) {
  std::string url;
  {
    LocalHttpServer gone([](const LocalHttpServer::Request&) { return std::string(); });
    url = gone.Url("/api");
  }
  auto list = Client(url, "orvel_k").ListRemotes();
  ASSERT_FALSE(list.has_value());
  EXPECT_THAT(list.error().message(), StartsWith("Get \"" + url + "/remotes\": "));
}

}  // namespace
}  // namespace orvel::api
