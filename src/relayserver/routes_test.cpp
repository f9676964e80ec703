#include "relayserver/routes.h"

#include <gtest/gtest.h>

#include <optional>

#include "relayserver/test_support.h"

namespace orvel::relayserver {
namespace {

TEST(RoutesTest, RequestsBelowThePublicPathReachTheirHandler) {
  testing::TempStore store;
  DbThread db;
  Hub hub(*store, db, Logger::Discard(), std::chrono::seconds(30));
  RestApi rest(*store, hub, Logger::Discard());
  McpEndpoint mcp(*store, hub, Catalogue::Default(), Logger::Discard(), {});
  HttpRoutes routes("/orvel", rest, mcp);

  struct Case {
    std::string method, path;
    int status;
    bool needs_store;
  };
  const Case cases[] = {
      {"GET", "/orvel/health", 200, false},
      {"HEAD", "/orvel/health", 200, false},
      {"POST", "/orvel/health", 405, false},
      {"GET", "/health", 404, false},  // outside the public path
      {"GET", "/orvelx/health", 404, false},
      {"GET", "/orvel", 404, false},
      {"GET", "/orvel/api/remotes", 401, true},
      {"GET", "/orvel/api", 401, true},
      {"POST", "/orvel/v1/mcp", 401, true},
      {"GET", "/orvel/v1/remote/abc/ws", 426, false},
      {"GET", "/orvel/v1/ssh/abc", 426, false},
      {"GET", "/orvel/v1/ssh/a/b", 404, false},
      {"GET", "/orvel/v1/remote/a/b/ws", 404, false},
      {"GET", "/orvel/v1/remote/ws", 404, false},  // prefix and suffix overlap: no id
      {"GET", "/orvel/v1/remote//ws", 404, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    HttpRequest req;
    req.method = c.method;
    req.path = c.path;
    EXPECT_EQ(routes.NeedsStore(req), c.needs_store);
    std::optional<HttpResponse> res;
    routes.Handle(req, [&](HttpResponse r) { res = std::move(r); });
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, c.status) << res->body;
  }
}

}  // namespace
}  // namespace orvel::relayserver
