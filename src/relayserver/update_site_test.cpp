#include "relayserver/update_site.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/test_support.h"
#include "relayserver/routes.h"
#include "relayserver/test_support.h"

namespace orvel::relayserver {
namespace {

namespace fs = std::filesystem;

TEST(UpdateSiteTest, ServesOnlyReleaseFilesInsideTheDirectory) {
  platform::testing::TempDir tmp;
  tmp.Put("site/latest/version.txt", "1.2.0\n");
  tmp.Put("site/v1.2.0/orvel-linux-amd64", "build");
  tmp.Put("site/v1.2.0/orvel-linux-amd64.sig", "signature");
  tmp.Put("site/v1.2.0/notes.txt", "not a release file");
  tmp.Mkdir("site/v1.2.0/orvel-linux-arm64");
  tmp.Put("secret/orvel-linux-amd64", "outside the site");
  fs::create_directory_symlink(tmp.Abs("secret"), tmp.Abs("site/v6.6.6"));

  testing::TempStore store;
  DbThread db;
  Hub hub(*store, db, Logger::Discard(), std::chrono::seconds(30));
  RestApi rest(*store, hub, Logger::Discard());
  McpEndpoint mcp(*store, hub, Catalogue::Default(), Logger::Discard(), {});
  UpdateSite site(tmp.Abs("site"));
  HttpRoutes routes("/orvel", rest, mcp, nullptr, nullptr, &site);
  HttpRoutes without_site("/orvel", rest, mcp);

  struct Case {
    std::string method, path;
    int status;
    std::string file;  // below the temporary directory, for 200
  };
  const Case cases[] = {
      {"GET", "/orvel/releases/latest/version.txt", 200, "site/latest/version.txt"},
      {"GET", "/orvel/releases/v1.2.0/orvel-linux-amd64", 200, "site/v1.2.0/orvel-linux-amd64"},
      {"GET", "/orvel/releases/v1.2.0/orvel-linux-amd64.sig", 200,
       "site/v1.2.0/orvel-linux-amd64.sig"},
      {"POST", "/orvel/releases/v1.2.0/orvel-linux-amd64", 405, ""},
      {"GET", "/orvel/releases/", 404, ""},  // no listings
      {"GET", "/orvel/releases/v1.2.0/", 404, ""},
      {"GET", "/orvel/releases/latest/", 404, ""},
      {"GET", "/orvel/releases/v1.2.0/notes.txt", 404, ""},          // not a release file
      {"GET", "/orvel/releases/v1.2.0/orvel-linux-arm64", 404, ""},  // a directory
      {"GET", "/orvel/releases/v2.0.0/orvel-linux-amd64", 404, ""},  // not published
      {"GET", "/orvel/releases/v6.6.6/orvel-linux-amd64", 404, ""},  // resolves outside
      {"GET", "/orvel/releases/v../secret/orvel-linux-amd64", 404, ""},
      {"GET", "/orvel/releases/v1.2.0/../../secret/orvel-linux-amd64", 404, ""},
      {"GET", "/orvel/releases/v%2e%2e/orvel-linux-amd64", 404, ""},
      {"GET", "/releases/latest/version.txt", 404, ""},  // outside the public path
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    HttpRequest req;
    req.method = c.method;
    req.path = c.path;
    std::optional<HttpResponse> res;
    routes.Handle(req, [&](HttpResponse r) { res = std::move(r); });
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, c.status) << res->body;
    EXPECT_EQ(res->file, c.file.empty() ? "" : fs::canonical(tmp.Abs(c.file)).string());

    res.reset();
    without_site.Handle(req, [&](HttpResponse r) { res = std::move(r); });
    EXPECT_EQ(res->status, 404);
  }
}

}  // namespace
}  // namespace orvel::relayserver
