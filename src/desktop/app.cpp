#include "desktop/app.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileDialog>

#include "endpoints/endpoints.h"
#include "platform/daemonize.h"
#include "platform/open_url.h"

namespace orvel::desktop {
namespace {

std::string envOr(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : fallback;
}

std::optional<QString> pickFolder() {
  const QString folder =
      QFileDialog::getExistingDirectory(nullptr, QString(), QString(), QFileDialog::ShowDirsOnly);
  if (folder.isEmpty()) return std::nullopt;
  return folder;
}

}  // namespace

DesktopSettings LoadSettings() {
  DesktopSettings s;
  std::string url = envOr("ORVEL_DESKTOP_URL", "");
  if (url.empty()) url = endpoints::DeriveDashboardUrl(ReadCliConfig().api_url);
  while (url.ends_with('/')) url.pop_back();
  s.workspace_url = QUrl(QString::fromStdString(url) + "/");
  s.origins = {OriginOf(s.workspace_url)};
  if (envOr("ORVEL_DESKTOP_DEV_ORIGIN", "") == "1") s.origins << "http://localhost:3000";
  s.health_url = envOr("ORVEL_DESKTOP_HEALTH_URL", std::string(kHealthUrl));
  auto self = platform::SelfExecutable();
  s.self_exe = self ? *self : QCoreApplication::applicationFilePath().toStdString();
  const QString dir = QCoreApplication::applicationDirPath();
  s.daemon_path = (dir.isEmpty() ? QString("orvel") : dir + "/orvel").toStdString();
  return s;
}

bool StartMinimized(const QStringList& args) { return args.mid(1).contains("--minimized"); }

DesktopApp::DesktopApp(DesktopSettings settings) : settings_(std::move(settings)) {
  ControllerOptions options;
  options.supervisor.daemon_path = settings_.daemon_path;
  options.supervisor.health_url = settings_.health_url;
  options.workspace_url = settings_.workspace_url.toString(QUrl::StripTrailingSlash).toStdString();
  options.self_exe = settings_.self_exe;
  options.open_url = [](const std::string& url) { return platform::OpenUrl(url); };
  controller_ = std::make_unique<Controller>(std::move(options));
  window_ = std::make_unique<MainWindow>(*controller_, settings_.workspace_url, settings_.origins,
                                         pickFolder);
  window_->setWindowIcon(AppIcon());
  QObject::connect(controller_.get(), &Controller::showWindowRequested, window_.get(),
                   [this] { window_->ShowAndFocus(false); });
}

Status DesktopApp::Start(const QStringList& args, const QString& socket_path) {
  // Listening first: a link forwarded during the rest of the start-up is not lost.
  QObject::connect(&instance_, &SingleInstance::argumentsReceived, controller_.get(),
                   &Controller::HandleForwardedArguments);
  if (auto st = instance_.Listen(socket_path); !st) return st;
  controller_->StartUp();
  tray_ =
      std::make_unique<Tray>(*controller_, *window_,
                             TrayActions{.quit = [] { QCoreApplication::exit(0); },
                                         .pick_workspace = [this] { pickWorkspaceFromTray(); }});
  if (StartMinimized(args)) {
    window_->hide();
  } else {
    window_->ShowAndFocus(false);
  }
  tray_->icon().show();
  return Ok();
}

void DesktopApp::pickWorkspaceFromTray() {
  auto folder = pickFolder();
  if (folder) (void)controller_->ChangeWorkspace(folder->toStdString());
}

}  // namespace orvel::desktop
