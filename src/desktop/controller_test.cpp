#include "desktop/controller.h"

#include <gtest/gtest.h>

#include <QTimer>
#include <filesystem>

#include "desktop/test_daemon.h"
#include "desktop/test_home.h"
#include "desktop/test_qt.h"
#include "platform/test_http_server.h"

namespace orvel::desktop {
namespace {

using platform::testing::LocalHttpServer;
using testing::FakeDaemon;
using testing::SpinUntil;
using testing::TestHome;
using Calls = std::vector<std::string>;

constexpr char kRegistered[] =
    R"({"relayUrl":"ws://r","remoteId":"id","secret":"s","workspace":"/old"})";
constexpr char kPaused[] =
    R"({"relayUrl":"ws://r","remoteId":"id","secret":"s","workspace":"/old","paused":true})";

class ControllerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Controller> Make(const FakeDaemon& fake, bool healthy = false) {
    health_ = std::make_unique<LocalHttpServer>(
        [healthy](const auto&) { return LocalHttpServer::Response(healthy ? 200 : 503, ""); });
    ControllerOptions options;
    options.supervisor = {.daemon_path = fake.Path(),
                          .health_url = health_->Url("/health"),
                          .stop_wait = std::chrono::milliseconds(2000)};
    options.workspace_url = "http://relay.test:8780";
    options.self_exe = "/opt/orvel/orvel-desktop";
    options.setup_limit = std::chrono::milliseconds(setup_limit_ms_);
    options.open_url = [this](const std::string& url) {
      opened_.push_back(url);
      return Status(Ok());
    };
    return std::make_unique<Controller>(options);
  }
  // The state of the last sign-in page opened.
  std::string OpenedState() const {
    const std::string& url = opened_.back();
    return url.substr(url.find("state=") + 6);
  }
  std::optional<state::RemoteConfig> Remote() const {
    auto r = state::LoadRemoteConfig();
    return r ? std::optional(*r) : std::nullopt;
  }

  TestHome home_;
  std::unique_ptr<LocalHttpServer> health_;
  std::vector<std::string> opened_;
  int setup_limit_ms_ = 20'000;
};

TEST_F(ControllerTest, StartUpStartsTheDaemonOnlyForARegisteredMachineNotPaused) {
  struct Case {
    const char* name;
    const char* remote;  // null: no remote.json
    bool starts;
  };
  const Case cases[] = {
      {"no remote.json", nullptr, false},
      {"not registered", R"({"remoteId":""})", false},
      {"paused", kPaused, false},
      {"registered", kRegistered, true},
  };
  for (const auto& c : cases) {
    TestHome home;
    FakeDaemon fake;
    if (c.remote) home.Put(".orvel/remote.json", c.remote);
    auto controller = Make(fake);
    controller->StartUp();
    EXPECT_EQ(controller->supervisor().ChildRunning(), c.starts) << c.name;
    controller->ShutDown();
  }
}

TEST_F(ControllerTest, StartUpMovesTheDaemonsStartAtLoginToOurs) {
  FakeDaemon fake;
  home_.Put(".orvel/service.backend", "systemd\n");
  auto controller = Make(fake);
  controller->StartUp();
  EXPECT_EQ(fake.Calls(), Calls{"service uninstall"});
  EXPECT_NE(home_.Get(".config/autostart/orvel-desktop.desktop").find("--minimized"),
            std::string::npos);

  // No trace: start at login that the user switched off stays off.
  std::remove(home_.Abs(".orvel/service.backend").c_str());
  ASSERT_TRUE(controller->SetAutostart(false));
  controller->StartUp();
  EXPECT_FALSE(*controller->GetAutostart());
  EXPECT_EQ(fake.Calls(), Calls{"service uninstall"});
}

TEST_F(ControllerTest, PauseAndResumeKeepTheFileAndTheDaemonInStep) {
  FakeDaemon fake;
  home_.Put(".orvel/config.json", R"({"apiUrl":"http://a","apiKey":"k"})");
  home_.Put(".orvel/remote.json", kRegistered);
  auto controller = Make(fake);
  ASSERT_TRUE(controller->Resume(Caller::kCommand));
  EXPECT_TRUE(controller->supervisor().ChildRunning());
  EXPECT_NE(controller->GetStatus().find(R"("status":"offline")"), std::string::npos);
  // Pause only once the fake has set up its SIGTERM note (a loaded machine can be slower).
  ASSERT_TRUE(SpinUntil([&] { return !fake.Calls().empty(); }));

  ASSERT_TRUE(controller->Pause(Caller::kCommand));
  EXPECT_TRUE(Remote()->paused);
  EXPECT_FALSE(controller->supervisor().ChildRunning());
  EXPECT_NE(controller->GetStatus().find(R"("status":"paused")"), std::string::npos);
  // Pausing again from the tray: written again, and the service copy asked to stop again.
  ASSERT_TRUE(controller->Pause(Caller::kTray));
  ASSERT_TRUE(controller->Resume(Caller::kTray));
  EXPECT_FALSE(Remote()->paused);
  ASSERT_TRUE(SpinUntil([&] { return fake.Calls().size() >= 5; }));
  EXPECT_EQ(fake.Calls(), (Calls{"connect --headless", "term", "service stop", "service stop",
                                 "connect --headless"}));
  controller->ShutDown();
}

TEST_F(ControllerTest, WorkspaceChangeRestartsOnlyARunningMachine) {
  FakeDaemon fake;
  auto controller = Make(fake);
  // No remote.json: nothing stored, nothing started.
  ASSERT_TRUE(controller->ChangeWorkspace("/new"));
  EXPECT_FALSE(Remote());
  EXPECT_EQ(fake.Calls(), Calls{});

  home_.Put(".orvel/remote.json", kPaused);
  ASSERT_TRUE(controller->ChangeWorkspace("/paused"));
  EXPECT_EQ(Remote()->workspace, "/paused");
  EXPECT_EQ(fake.Calls(), Calls{});

  home_.Put(".orvel/remote.json", kRegistered);
  ASSERT_TRUE(controller->ChangeWorkspace("/running"));
  EXPECT_EQ(Remote()->workspace, "/running");
  EXPECT_EQ(Remote()->secret, "s");
  EXPECT_TRUE(controller->supervisor().ChildRunning());
  ASSERT_TRUE(SpinUntil([&] { return fake.Calls().size() >= 2; }));
  EXPECT_EQ(fake.Calls(), (Calls{"service stop", "connect --headless"}));
  controller->ShutDown();
}

TEST_F(ControllerTest, SignInStoresTheKeyRegistersAndStartsTheDaemon) {
  FakeDaemon fake;
  home_.Put(".orvel/config.json", R"({"apiUrl":"http://own-api"})");
  auto controller = Make(fake);
  int reloads = 0, progress_lines = 0;
  QObject::connect(controller.get(), &Controller::reloadRequested, [&] { ++reloads; });
  QObject::connect(controller.get(), &Controller::setupProgress, [&] { ++progress_lines; });

  ASSERT_TRUE(controller->SignIn());
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_TRUE(opened_[0].starts_with("http://relay.test:8780/auth/cli-callback?mode=desktop&"))
      << opened_[0];
  controller->HandleForwardedArguments(
      {"/usr/bin/orvel-desktop",
       "orvel://callback?key=the+key&state=" + QString::fromStdString(OpenedState())});
  EXPECT_TRUE(controller->SetupRunning());
  ASSERT_TRUE(SpinUntil([&] { return reloads == 1; }));

  auto cli = state::LoadCliConfig();
  ASSERT_TRUE(cli);
  EXPECT_EQ(cli->api_url, "http://own-api");
  EXPECT_EQ(cli->api_key, "the key");
  // The key is a secret: written privately, whatever the umask.
  EXPECT_EQ(std::filesystem::status(home_.Abs(".orvel/config.json")).permissions(),
            std::filesystem::perms(0600));
  EXPECT_EQ(Remote()->remote_id, "new-id");
  EXPECT_EQ(Remote()->workspace, home_.path());
  EXPECT_EQ(progress_lines, 2);
  EXPECT_TRUE(controller->supervisor().ChildRunning());
  ASSERT_TRUE(SpinUntil([&] { return fake.Calls().size() >= 2; }));
  EXPECT_EQ(fake.Calls(),
            (Calls{"setup --no-service --workspace " + home_.path(), "connect --headless"}));
  controller->ShutDown();
}

TEST_F(ControllerTest, RefusedLinksStoreNothing) {
  FakeDaemon fake;
  home_.Put(".orvel/remote.json", kPaused);
  auto controller = Make(fake);
  auto link = [&](const std::string& query) {
    controller->HandleDeepLink(QString::fromStdString("orvel://callback?" + query));
  };
  link("key=k&state=anything");  // no sign-in pending
  ASSERT_TRUE(controller->SignIn());
  const std::string state = OpenedState();
  link("state=" + state);                            // no key: ignored, the sign-in stays pending
  link("key=k&state=" + state.substr(0, 31) + "0");  // wrong state: the sign-in is used up
  link("key=k&state=" + state);
  EXPECT_EQ(state::LoadCliConfig()->api_key, "");
  EXPECT_TRUE(Remote()->paused);
  EXPECT_EQ(fake.Calls(), Calls{});

  // A registered machine: no setup, resumed, started.
  ASSERT_TRUE(controller->SignIn());
  link("state=" + OpenedState() + "&key=k2");
  EXPECT_EQ(state::LoadCliConfig()->api_key, "k2");
  EXPECT_FALSE(Remote()->paused);
  ASSERT_TRUE(SpinUntil([&] { return !fake.Calls().empty(); }));
  EXPECT_EQ(fake.Calls(), Calls{"connect --headless"});
  controller->ShutDown();
}

TEST_F(ControllerTest, SetupRunsOffTheEventLoopWithinItsTimeLimit) {
  FakeDaemon fake({.setup_hangs = true});
  setup_limit_ms_ = 1500;
  auto controller = Make(fake);
  std::optional<bool> finished_ok;
  QObject::connect(controller.get(), &Controller::setupFinished,
                   [&](bool ok, const QString&) { finished_ok = ok; });
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(50);
  ASSERT_TRUE(controller->SignIn());
  controller->HandleDeepLink(QString::fromStdString("orvel://x?key=k&state=" + OpenedState()));
  ASSERT_TRUE(SpinUntil([&] { return finished_ok.has_value(); }));
  EXPECT_FALSE(*finished_ok);
  // The event loop ran while setup hung.
  EXPECT_GT(ticks, 5);
  EXPECT_TRUE(SpinUntil([&] { return !controller->SetupRunning(); }));
  controller->ShutDown();
}

}  // namespace
}  // namespace orvel::desktop
