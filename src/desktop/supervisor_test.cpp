#include "desktop/supervisor.h"

#include <gtest/gtest.h>

#include "desktop/test_daemon.h"
#include "platform/test_http_server.h"

namespace orvel::desktop {
namespace {

using platform::testing::LocalHttpServer;
using testing::FakeDaemon;
using Calls = std::vector<std::string>;

SupervisorOptions optionsFor(const std::string& path, const LocalHttpServer& health) {
  return {.daemon_path = path,
          .health_url = health.Url("/health"),
          .stop_wait = std::chrono::milliseconds(500)};
}

LocalHttpServer::Handler answering(int status) {
  return [status](const auto&) { return LocalHttpServer::Response(status, ""); };
}

TEST(SupervisorTest, AnsweringDaemonIsNeverDoubled) {
  FakeDaemon fake;
  LocalHttpServer health(answering(200));
  Supervisor supervisor(optionsFor(fake.Path(), health));
  ASSERT_TRUE(supervisor.Start());
  EXPECT_FALSE(supervisor.ChildRunning());
  EXPECT_EQ(fake.Calls(), Calls{});
}

TEST(SupervisorTest, StartsOneChildAndStopsItPolitely) {
  FakeDaemon fake;
  LocalHttpServer health(answering(503));  // not healthy: a child is started
  Supervisor supervisor(optionsFor(fake.Path(), health));
  ASSERT_TRUE(supervisor.Start());
  ASSERT_TRUE(supervisor.Start());  // the child still runs: no second one
  EXPECT_TRUE(supervisor.ChildRunning());
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return !fake.Calls().empty(); }));
  supervisor.Stop();
  EXPECT_FALSE(supervisor.ChildRunning());
  // SIGTERM reached the daemon (its ordered shutdown ran), then the service copy was stopped.
  EXPECT_EQ(fake.Calls(), (Calls{"connect --headless", "term", "service stop"}));
}

TEST(SupervisorTest, RestartsAChildThatEnded) {
  FakeDaemon fake;
  LocalHttpServer health(answering(503));
  Supervisor supervisor(optionsFor(fake.Path(), health));
  ASSERT_TRUE(supervisor.Start());
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return !fake.Calls().empty(); }));
  // The daemon dies behind our back; nothing watches it, the next start notices.
  ASSERT_EQ(std::system(("pkill -TERM -f '^/bin/sh " + fake.Path() + " connect'").c_str()), 0);
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return !supervisor.ChildRunning(); }));
  ASSERT_TRUE(supervisor.Start());
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return fake.Calls().size() == 3; }));
  EXPECT_EQ(fake.Calls(), (Calls{"connect --headless", "term", "connect --headless"}));
  EXPECT_TRUE(supervisor.ChildRunning());
}

TEST(SupervisorTest, KillsADaemonThatIgnoresTheStopRequest) {
  FakeDaemon fake({.stubborn = true});
  LocalHttpServer health(answering(503));
  Supervisor supervisor(optionsFor(fake.Path(), health));
  ASSERT_TRUE(supervisor.Start());
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return !fake.Calls().empty(); }));
  supervisor.Stop();
  EXPECT_FALSE(supervisor.ChildRunning());
  EXPECT_EQ(fake.Calls(), (Calls{"connect --headless", "service stop"}));
}

TEST(SupervisorTest, MissingExecutable) {
  FakeDaemon fake;
  LocalHttpServer health(answering(503));
  Supervisor supervisor(optionsFor(fake.MissingPath(), health));
  auto st = supervisor.Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Bundled daemon not found at " + fake.MissingPath());
  supervisor.Stop();  // nothing to run, nothing to fail
  Supervisor present(optionsFor(fake.Path(), health));
  present.Stop();  // no child, but the service copy is still asked to stop
  EXPECT_EQ(fake.Calls(), Calls{"service stop"});
}

}  // namespace
}  // namespace orvel::desktop
