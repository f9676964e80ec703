// The page bridge in the real web engine (offscreen): which pages get it, and each command
// from page script to the state files and back.
#include "desktop/bridge.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QWebEngineView>

#include "desktop/controller.h"
#include "desktop/main_window.h"
#include "desktop/test_daemon.h"
#include "desktop/test_home.h"
#include "desktop/test_qt.h"
#include "desktop/tray.h"
#include "platform/test_http_server.h"
#include "test_paths.h"

namespace orvel::desktop {
namespace {

using platform::testing::LocalHttpServer;
using testing::FakeDaemon;
using testing::SpinUntil;
using testing::TestHome;

LocalHttpServer::Handler html(std::string body) {
  return [body](const auto&) {
    return LocalHttpServer::Response(200, body, {"Content-Type: text/html; charset=utf-8"});
  };
}

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest()
      : foreign_(html("<!doctype html><title>foreign</title><script>"
                      "parent.postMessage(JSON.stringify({qt: typeof qt, bridge: typeof "
                      "window.__ORVEL_DESKTOP__}), '*');</script>")),
        workspace_(html("<!doctype html><title>workspace</title><h1>Workspace</h1>")),
        health_([](const auto&) { return LocalHttpServer::Response(503, ""); }) {
    ControllerOptions options;
    options.supervisor = {.daemon_path = fake_.Path(), .health_url = health_.Url("/health")};
    options.workspace_url = workspace_.Url("");
    options.self_exe = "/opt/orvel/orvel-desktop";
    options.open_url = [this](const std::string& url) {
      opened_.push_back(url);
      return Status(Ok());
    };
    controller_ = std::make_unique<Controller>(options);
    window_ = std::make_unique<MainWindow>(
        *controller_, QUrl(QString::fromStdString(workspace_.Url("/"))),
        QStringList{QString::fromStdString(workspace_.Url(""))}, [this] { return picker_(); });
  }
  ~BridgeTest() override { controller_->ShutDown(); }

  void Load(const std::string& url) {
    bool done = false, ok = false;
    auto c = QObject::connect(window_->page(), &QWebEnginePage::loadFinished, [&](bool success) {
      done = true;
      ok = success;
    });
    window_->page()->load(QUrl(QString::fromStdString(url)));
    ASSERT_TRUE(SpinUntil([&] { return done; }));
    QObject::disconnect(c);
    ASSERT_TRUE(ok) << url;
  }
  // The value of a script expression, waiting for it when it is a promise: {"ok": value} or
  // {"error": reason}.
  QJsonObject Eval(const QString& expression) {
    window_->page()->runJavaScript(
        "window.__out = undefined; Promise.resolve().then(() => (" + expression +
        ")).then(v => { window.__out = JSON.stringify({ok: v === undefined ? null : v}); },"
        " e => { window.__out = JSON.stringify({error: String(e)}); });");
    QString out;
    EXPECT_TRUE(SpinUntil([&] {
      bool answered = false;
      window_->page()->runJavaScript("window.__out || ''", [&](const QVariant& v) {
        out = v.toString();
        answered = true;
      });
      SpinUntil([&] { return answered; });
      return !out.isEmpty();
    })) << expression.toStdString();
    return QJsonDocument::fromJson(out.toUtf8()).object();
  }

  // A call straight through the transport, as a page's own copy of the channel client makes it;
  // the reply's raw text.
  QString RawCall(const QString& command, const QString& args) {
    QFile client(":/qtwebchannel/qwebchannel.js");
    EXPECT_TRUE(client.open(QIODevice::ReadOnly));
    window_->page()->runJavaScript(QString::fromUtf8(client.readAll()));
    return Eval(
               "new Promise((resolve) => new QWebChannel(qt.webChannelTransport, (ch) => {"
               "  ch.objects.orvelDesktop.reply.connect((id, text) => resolve(text));"
               "  ch.objects.orvelDesktop.call(7, '" +
               command + "', '" + args + "');}))")["ok"]
        .toString();
  }

  TestHome home_;
  FakeDaemon fake_;
  LocalHttpServer foreign_, workspace_, health_;
  std::vector<std::string> opened_;
  std::function<std::optional<QString>()> picker_ = [] { return std::nullopt; };
  std::unique_ptr<Controller> controller_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(BridgeTest, OnlyTheWorkspaceOriginGetsTheBridge) {
  Load(workspace_.Url("/"));
  EXPECT_EQ(Eval("typeof window.__ORVEL_DESKTOP__")["ok"], "object");
  EXPECT_EQ(Eval("Object.keys(window.__ORVEL_DESKTOP__).sort().join()")["ok"],
            "getAutostart,getStatus,pause,pickWorkspace,resume,setAutostart,signIn");

  // A page of another origin (same host, other port): no global, and a call made straight
  // through the transport with the channel client is refused.
  Load(foreign_.Url("/"));
  EXPECT_EQ(Eval("typeof window.__ORVEL_DESKTOP__")["ok"], "undefined");
  EXPECT_EQ(RawCall("desktop_sign_in", "{}"),
            R"({"ok":false,"error":"this page may not use the desktop commands"})");
  EXPECT_TRUE(opened_.empty());

  // A foreign iframe inside the workspace page sees neither the transport nor the bridge.
  Load(workspace_.Url("/"));
  auto frame = Eval(QString::fromStdString(
      "new Promise((resolve) => { window.addEventListener('message', (e) => resolve(e.data));"
      " const f = document.createElement('iframe'); f.src = '" +
      foreign_.Url("/frame") + "'; document.body.appendChild(f); })"));
  EXPECT_EQ(frame["ok"].toString(), R"({"qt":"undefined","bridge":"undefined"})");
}

TEST_F(BridgeTest, EachCommandFromThePage) {
  Load(workspace_.Url("/"));
  auto bridge = [&](const char* call) { return Eval(QString("window.__ORVEL_DESKTOP__.") + call); };
  EXPECT_EQ(QJsonDocument(bridge("getStatus()")["ok"].toObject()).toJson(QJsonDocument::Compact),
            R"({"remoteId":null,"status":"unauthenticated","version":"0.18.1","workspace":null})");

  home_.Put(".orvel/config.json", R"({"apiUrl":"http://a","apiKey":"k"})");
  home_.Put(".orvel/remote.json", R"({"remoteId":"id","secret":"s","workspace":"/w"})");
  EXPECT_TRUE(bridge("pause()")["ok"].isNull());
  EXPECT_EQ(bridge("getStatus()")["ok"].toObject()["status"], "paused");
  EXPECT_TRUE(bridge("resume()")["ok"].isNull());
  EXPECT_EQ(bridge("getStatus()")["ok"].toObject()["status"], "offline");
  EXPECT_TRUE(controller_->supervisor().ChildRunning());

  EXPECT_EQ(bridge("getAutostart()")["ok"], false);
  EXPECT_TRUE(bridge("setAutostart('yes')")["ok"].isNull());
  EXPECT_EQ(bridge("getAutostart()")["ok"], true);
  EXPECT_TRUE(home_.Exists(".config/autostart/orvel-desktop.desktop"));
  EXPECT_TRUE(bridge("setAutostart(0)")["ok"].isNull());
  EXPECT_EQ(bridge("getAutostart()")["ok"], false);

  EXPECT_TRUE(bridge("signIn()")["ok"].isNull());
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_TRUE(opened_[0].starts_with(workspace_.Url("/auth/cli-callback?mode=desktop&state=")));

  EXPECT_TRUE(bridge("pickWorkspace()")["ok"].isNull());  // cancelled
  // The real folder dialog, driven like a user: pick the home folder's "projects".
  home_.Mkdir("projects");
  picker_ = [] {
    QFileDialog dialog(nullptr);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    QTimer::singleShot(100, &dialog, [&dialog] {
      dialog.setDirectory(QDir::homePath() + "/projects");
      QMetaObject::invokeMethod(&dialog, "accept");
    });
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
      return std::optional<QString>();
    }
    return std::optional<QString>(dialog.selectedFiles().first());
  };
  const QString projects = QString::fromStdString(home_.Abs("projects"));
  EXPECT_EQ(bridge("pickWorkspace()")["ok"], projects);
  EXPECT_EQ(state::LoadRemoteConfig()->workspace, projects.toStdString());
  EXPECT_EQ(bridge("getStatus()")["ok"].toObject()["workspace"], projects);

  // Errors reject with a plain text. (Last: a second channel client takes the transport over.)
  EXPECT_EQ(RawCall("desktop_set_autostart", "{}"),
            R"({"ok":false,"error":"invalid args `enabled` for command `desktop_set_autostart`: )"
            R"(expected a boolean"})");
}

TEST_F(BridgeTest, ScreenshotsOfTheWindowAndTheTrayMenu) {
  Load(workspace_.Url("/"));
  window_->show();
  // The page is painted some frames after the window is shown: wait until the heading's dark
  // pixels are in the picture.
  QImage shot;
  EXPECT_TRUE(SpinUntil(
      [&] {
        shot = window_->grab().toImage();
        for (int y = 0; y < shot.height(); y += 2) {
          for (int x = 0; x < shot.width(); x += 2) {
            if (qGray(shot.pixel(x, y)) < 64) return true;
          }
        }
        return false;
      },
      15'000));
  const QString dir = QString(ORVEL_BUILD_DIR) + "/artifacts";
  QDir().mkpath(dir);
  EXPECT_EQ(shot.size(), QSize(1280, 820));
  EXPECT_TRUE(shot.save(dir + "/desktop-window.png"));

  // Not registered: neither "Pause" nor "Resume" applies.
  Tray tray(*controller_, *window_, {});
  auto shown = [&] {
    QStringList labels;
    for (QAction* a : tray.menu().actions()) {
      if (a->isVisible()) labels << a->objectName() + "=" + a->text();
    }
    return labels.join("|");
  };
  const QString workspace_quit =
      QString::fromUtf8("|workspace=Change Workspace Folder\u2026|quit=Quit Orvel");
  EXPECT_EQ(shown(), "open=Open Orvel" + workspace_quit);
  // Registered: only the item that applies, switching with each change, also one made outside
  // the program (seen when the menu opens).
  home_.Put(".orvel/remote.json", R"({"remoteId":"id","secret":"s","paused":true})");
  tray.menu().popup(QPoint(0, 0));
  ASSERT_TRUE(SpinUntil([&] { return tray.menu().isVisible(); }));
  EXPECT_EQ(shown(), "open=Open Orvel|resume=Resume Machine" + workspace_quit);
  tray.Item("resume")->trigger();
  EXPECT_EQ(shown(), "open=Open Orvel|pause=Pause Machine" + workspace_quit);
  EXPECT_TRUE(tray.menu().grab().toImage().save(dir + "/desktop-tray-menu.png"));
  tray.menu().hide();
  tray.Item("pause")->trigger();
  EXPECT_EQ(shown(), "open=Open Orvel|resume=Resume Machine" + workspace_quit);

  // Closing hides; the tray's "Open Orvel" brings the same window back.
  window_->close();
  EXPECT_FALSE(window_->isVisible());
  tray.Item("open")->trigger();
  EXPECT_TRUE(window_->isVisible());
}

}  // namespace
}  // namespace orvel::desktop
