// The tray icon "Orvel" and its menu: "Open Orvel", then "Pause Machine" or "Resume Machine"
// (only the one that applies to a registered machine), "Change Workspace Folder…" and "Quit
// Orvel". A left click shows the window; the menu opens the platform's usual way.
// Thread safety: widgets, event-loop thread only.
#pragma once

#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <functional>

namespace orvel::desktop {

class Controller;
class MainWindow;

// The program's icon, drawn at run time so that no image decoder is needed.
QIcon AppIcon();

struct TrayActions {
  std::function<void()> quit;            // after the daemon is stopped
  std::function<void()> pick_workspace;  // the folder change, opened outside the menu
};

class Tray : public QObject {
  Q_OBJECT

 public:
  Tray(Controller& controller, MainWindow& window, TrayActions actions, QObject* parent = nullptr);

  QSystemTrayIcon& icon() { return icon_; }
  QMenu& menu() { return menu_; }
  // The item with this id ("open", "pause", "resume", "workspace", "quit"), or null.
  QAction* Item(const QString& id) const;
  // Shows "Pause Machine" or "Resume Machine" as remote.json says. Runs on every change the
  // program makes and before the menu opens (the command line may have changed the file).
  void Refresh();

 private:
  void activated(QSystemTrayIcon::ActivationReason reason);

  Controller& controller_;
  MainWindow& window_;
  QMenu menu_;
  QSystemTrayIcon icon_;
};

}  // namespace orvel::desktop
