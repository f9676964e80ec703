// The desktop program put together: settings, the controller, the window, the tray and the
// single-instance channel, and the start-up in its order.
// Thread safety: event-loop thread only.
#pragma once

#include <QStringList>
#include <QUrl>
#include <memory>
#include <string>

#include "desktop/controller.h"
#include "desktop/main_window.h"
#include "desktop/single_instance.h"
#include "desktop/tray.h"

namespace orvel::desktop {

// Settings from the environment, for a development copy and the tests:
//   ORVEL_DESKTOP_URL         the web workspace (default: the dashboard of config.json's API URL)
//   ORVEL_DESKTOP_HEALTH_URL  the daemon's health endpoint (default http://127.0.0.1:8082/health)
//   ORVEL_DESKTOP_DEV_ORIGIN  "1": also let http://localhost:3000 use the bridge
struct DesktopSettings {
  QUrl workspace_url;
  QStringList origins;  // the pages that may use the bridge; the workspace's origin first
  std::string health_url;
  std::string daemon_path;  // `orvel` beside this program
  std::string self_exe;
};
DesktopSettings LoadSettings();

// "--minimized" exactly, anywhere in the arguments after the program name.
bool StartMinimized(const QStringList& args);

class DesktopApp {
 public:
  // Requires: a QApplication exists.
  explicit DesktopApp(DesktopSettings settings);
  // The start-up: single instance, migration, daemon, tray, hiding when "--minimized".
  // Fails only when the channel for later launches cannot be set up.
  Status Start(const QStringList& args, const QString& socket_path);

  Controller& controller() { return *controller_; }
  MainWindow& window() { return *window_; }
  Tray& tray() { return *tray_; }

 private:
  void pickWorkspaceFromTray();

  DesktopSettings settings_;
  std::unique_ptr<Controller> controller_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<Tray> tray_;
  SingleInstance instance_;
};

}  // namespace orvel::desktop
