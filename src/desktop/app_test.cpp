// The program as a whole: "--minimized" in any position, and a second launch handing its
// orvel:// link to the first, in-process and between two real processes.
#include "desktop/app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QProcess>
#include <filesystem>
#include <thread>

#include "desktop/test_daemon.h"
#include "desktop/test_home.h"
#include "desktop/test_qt.h"
#include "platform/test_http_server.h"
#include "test_paths.h"

namespace orvel::desktop {
namespace {

using platform::testing::LocalHttpServer;
using testing::FakeDaemon;
using testing::SpinUntil;
using testing::TestHome;

class AppTest : public ::testing::Test {
 protected:
  AppTest()
      : page_([](const auto&) {
          return LocalHttpServer::Response(200, "<!doctype html><h1>Workspace</h1>",
                                           {"Content-Type: text/html"});
        }),
        health_([](const auto&) { return LocalHttpServer::Response(503, ""); }) {}

  DesktopSettings Settings() const {
    DesktopSettings s;
    s.workspace_url = QUrl(QString::fromStdString(page_.Url("/")));
    s.origins = {OriginOf(s.workspace_url)};
    s.health_url = health_.Url("/health");
    s.daemon_path = fake_.Path();
    s.self_exe = "/opt/orvel/orvel-desktop";
    return s;
  }

  TestHome home_;
  FakeDaemon fake_;
  LocalHttpServer page_, health_;
};

TEST_F(AppTest, MinimizedAnywhereHidesTheWindowAndASecondLaunchShowsIt) {
  struct Case {
    QStringList args;
    bool hidden;
  };
  const Case cases[] = {
      {{"orvel-desktop", "--minimized"}, true},
      {{"orvel-desktop", "orvel://x", "--minimized", "--other"}, true},
      {{"orvel-desktop", "--Minimized"}, false},
      {{"orvel-desktop", "--minimized=1"}, false},
      {{"--minimized"}, false},  // the program's own name does not count
  };
  const QString socket = QString::fromStdString(home_.Abs("desktop.sock"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    DesktopApp app(Settings());
    ASSERT_TRUE(app.Start(c.args, socket));
    EXPECT_EQ(app.window().isVisible(), !c.hidden);
    if (!c.hidden) continue;
    // A second launch, itself asking for "--minimized", with a link: the window comes back.
    bool forwarded = false, done = false;
    std::thread second([&] {
      forwarded = SingleInstance::Forward(
          socket, {"orvel-desktop", "--minimized", "orvel://callback?key=k&state=s"});
      done = true;
    });
    ASSERT_TRUE(SpinUntil([&] { return done; }));
    second.join();
    EXPECT_TRUE(forwarded);
    EXPECT_TRUE(SpinUntil([&] { return app.window().isVisible(); }));
  }
}

// Two real processes: the first starts minimized and supervises the daemon beside it; the
// second, started with a link, hands it over and ends at once.
TEST_F(AppTest, SecondProcessForwardsToTheFirst) {
  const std::string program = fake_.Dir() + "/orvel-desktop";
  std::filesystem::copy_file(std::string(ORVEL_BUILD_DIR) + "/apps/orvel-desktop/orvel-desktop",
                             program);
  home_.Put(".orvel/remote.json", R"({"remoteId":"id","secret":"s"})");
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("ORVEL_DESKTOP_URL", QString::fromStdString(page_.Url("/")));
  env.insert("ORVEL_DESKTOP_HEALTH_URL", QString::fromStdString(health_.Url("/health")));
  env.insert("QT_QPA_PLATFORM", "offscreen");
  auto launch = [&](QProcess& p, const QStringList& args) {
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(QString::fromStdString(program), args);
    ASSERT_TRUE(p.waitForStarted());
  };
  QProcess first, second;
  launch(first, {"--verbose", "--minimized"});
  // Registered and not paused: the first copy starts the daemon beside it.
  ASSERT_TRUE(SpinUntil([&] {
    return fake_.Calls() == std::vector<std::string>{"connect --headless"} &&
           home_.Exists(".orvel/run/desktop.sock");
  }));
  launch(second, {"orvel://callback?key=k&state=s"});
  ASSERT_TRUE(second.waitForFinished(30'000));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_EQ(first.state(), QProcess::Running);
  first.terminate();
  first.waitForFinished(30'000);
  // Ending the program any other way than "Quit" leaves the daemon running: end the fake here.
  ASSERT_EQ(std::system(("pkill -TERM -f '^/bin/sh " + fake_.Path() + " connect'").c_str()), 0);
}

}  // namespace
}  // namespace orvel::desktop
