#include "desktop/machine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "desktop/test_home.h"
#include "platform/test_http_server.h"

namespace orvel::desktop {
namespace {

using platform::testing::LocalHttpServer;
using testing::TestHome;

TEST(StatusJsonTest, FollowsSignInRegistrationPauseAndHealth) {
  state::RemoteConfig registered{.remote_id = "r1", .workspace = "/w"};
  state::RemoteConfig paused = registered;
  paused.paused = true;
  state::RemoteConfig no_workspace = registered;
  no_workspace.workspace = "";
  state::RemoteConfig unregistered = registered;
  unregistered.remote_id = "";
  const state::CliConfig signed_in{.api_url = "u", .api_key = "k"};
  const state::CliConfig signed_out{.api_url = "u"};
  struct Case {
    const char* name;
    state::CliConfig cli;
    std::optional<state::RemoteConfig> remote;
    bool healthy;
    std::string want;
    bool probes;
  };
  const std::string unauth =
      R"({"status":"unauthenticated","workspace":null,"remoteId":null,"version":"0.18.1"})";
  const Case cases[] = {
      {"signed out", signed_out, registered, true, unauth, false},
      {"no remote.json", signed_in, std::nullopt, true, unauth, false},
      {"not registered", signed_in, unregistered, true, unauth, false},
      {"paused answers without a probe", signed_in, paused, true,
       R"({"status":"paused","workspace":"/w","remoteId":"r1","version":"0.18.1"})", false},
      {"online", signed_in, registered, true,
       R"({"status":"online","workspace":"/w","remoteId":"r1","version":"0.18.1"})", true},
      {"offline, empty workspace is null", signed_in, no_workspace, false,
       R"({"status":"offline","workspace":null,"remoteId":"r1","version":"0.18.1"})", true},
  };
  for (const auto& c : cases) {
    int probes = 0;
    EXPECT_EQ(StatusJson(c.cli, c.remote,
                         [&] {
                           ++probes;
                           return c.healthy;
                         }),
              c.want)
        << c.name;
    EXPECT_EQ(probes, c.probes ? 1 : 0) << c.name;
  }
}

TEST(RemoteStoreTest, UpdateReplacesTheFilePrivatelyAndLeavesAMissingOneAlone) {
  TestHome home;
  RemoteStore store;
  auto missing = store.Update([](state::RemoteConfig& c) { c.paused = true; });
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(home.Exists(".orvel/remote.json"));

  // Written by hand with a mode that lets others read the secret: the update must not keep it.
  home.Put(".orvel/remote.json",
           R"({"relayUrl":"ws://r","remoteId":"id","secret":"s","workspace":"/w","extra":1})");
  chmod(home.Abs(".orvel/remote.json").c_str(), 0644);
  auto updated = store.Update([](state::RemoteConfig& c) { c.paused = true; });
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_TRUE(*updated);
  struct stat st {};
  ASSERT_EQ(stat(home.Abs(".orvel/remote.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto read = store.Read();
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->paused);
  EXPECT_EQ(read->secret, "s");
  EXPECT_EQ(read->workspace, "/w");
}

TEST(RemoteStoreTest, ConcurrentUpdatesLoseNothing) {
  TestHome home;
  home.Put(".orvel/remote.json", R"({"remoteId":"id"})");
  RemoteStore store;
  constexpr int kRounds = 150;
  // Two writers changing different fields, as the tray's folder change and a page command do.
  auto writer = [&](bool workspace) {
    for (int i = 0; i < kRounds; ++i) {
      auto st = store.Update(
          [&](state::RemoteConfig& c) { (workspace ? c.workspace : c.relay_url) += "x"; });
      ASSERT_TRUE(st);
    }
  };
  std::thread a(writer, true), b(writer, false);
  a.join();
  b.join();
  auto read = store.Read();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->workspace.size(), static_cast<std::size_t>(kRounds));
  EXPECT_EQ(read->relay_url.size(), static_cast<std::size_t>(kRounds));
}

TEST(ProbeHealthTest, OnlyA2xxInTimeIsHealthy) {
  LocalHttpServer ok([](const auto&) { return LocalHttpServer::Response(204, ""); });
  LocalHttpServer unavailable([](const auto&) { return LocalHttpServer::Response(503, "no"); });
  LocalHttpServer hang([](const auto&) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return LocalHttpServer::Response(200, "late");
  });
  EXPECT_TRUE(ProbeHealth(ok.Url("/health"), std::chrono::milliseconds(600)));
  EXPECT_FALSE(ProbeHealth(unavailable.Url("/health"), std::chrono::milliseconds(600)));
  // Nothing listens on port 1.
  EXPECT_FALSE(ProbeHealth("http://127.0.0.1:1/health", std::chrono::milliseconds(600)));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ProbeHealth(hang.Url("/health"), std::chrono::milliseconds(600)));
  // Guards against a probe that waits for the answer: the server answers only after 2 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
}

}  // namespace
}  // namespace orvel::desktop
