#include "endpoints/endpoints.h"

#include <gtest/gtest.h>

namespace orvel::endpoints {
namespace {

TEST(Endpoints, DerivesRelayAndDashboardBasesFromTheAPIBase) {
  struct Case {
    const char* api;
    const char* relay;
    const char* dashboard;
  } cases[] = {
      {"https://bff.example.com/api", "https://relay.example.com", "https://app.example.com"},
      {"https://bff.example.com", "https://relay.example.com", "https://app.example.com"},
      // Only a final "/api" goes, and only the first "bff" is replaced.
      {"https://bff.bff.example.com/api/", "https://relay.bff.example.com/api/",
       "https://app.bff.example.com/api/"},
      {"https://bff.example.com/api/api", "https://relay.example.com/api",
       "https://app.example.com/api"},
      {"http://127.0.0.1:8780/api", "http://127.0.0.1:8780", "http://127.0.0.1:8780"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeriveRelayUrl(c.api), c.relay) << c.api;
    EXPECT_EQ(DeriveDashboardUrl(c.api), c.dashboard) << c.api;
  }
}

TEST(Endpoints, BuildsRelayURLs) {
  EXPECT_EQ(RemoteWebSocketUrl("wss://relay.x", "r1"), "wss://relay.x/v1/remote/r1/ws");
  EXPECT_EQ(SshWebSocketUrl("wss://relay.x", "r1"), "wss://relay.x/v1/ssh/r1");
  EXPECT_EQ(McpUrl("https://relay.x"), "https://relay.x/v1/mcp");
}

TEST(Endpoints, DefaultsComeFromTheBuildSettings) {
  EXPECT_EQ(DefaultApiUrl(), ORVEL_TEST_API_URL);
  EXPECT_EQ(DefaultUpdateUrl(), ORVEL_TEST_UPDATE_URL);
}

}  // namespace
}  // namespace orvel::endpoints
