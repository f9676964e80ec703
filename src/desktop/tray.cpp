#include "desktop/tray.h"

#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include "desktop/controller.h"
#include "desktop/main_window.h"

namespace orvel::desktop {

QIcon AppIcon() {
  QIcon icon;
  for (int size : {16, 32, 64, 128, 256}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x24, 0x57, 0xd6));
    p.drawRoundedRect(QRectF(0, 0, s, s), s * 0.22, s * 0.22);
    // A ring with a dot: the machine, reachable from outside.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(Qt::white, s * 0.12));
    p.drawEllipse(QRectF(s * 0.22, s * 0.22, s * 0.56, s * 0.56));
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(s * 0.42, s * 0.42, s * 0.16, s * 0.16));
    p.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

Tray::Tray(Controller& controller, MainWindow& window, TrayActions actions, QObject* parent)
    : QObject(parent), controller_(controller), window_(window) {
  struct Entry {
    const char* id;
    QString label;
    std::function<void()> run;
  };
  const Entry entries[] = {
      {"open", "Open Orvel", [this] { window_.ShowAndFocus(false); }},
      {"pause", "Pause Machine", [this] { (void)controller_.Pause(Caller::kTray); }},
      {"resume", "Resume Machine", [this] { (void)controller_.Resume(Caller::kTray); }},
      // A modal dialog opened inside the menu's own action breaks later menus.
      {"workspace", QString::fromUtf8("Change Workspace Folder\u2026"),
       [pick = actions.pick_workspace] {
         if (pick) QTimer::singleShot(0, pick);
       }},
      {"quit", "Quit Orvel",
       [this, quit = actions.quit] {
         controller_.ShutDown();
         if (quit) quit();
       }},
  };
  for (const auto& e : entries) {
    QAction* action = menu_.addAction(e.label);
    action->setObjectName(e.id);
    connect(action, &QAction::triggered, this, e.run);
  }
  icon_.setIcon(AppIcon());
  icon_.setToolTip("Orvel");
  icon_.setContextMenu(&menu_);
  connect(&icon_, &QSystemTrayIcon::activated, this, &Tray::activated);
  connect(&controller_, &Controller::machineChanged, this, &Tray::Refresh);
  connect(&menu_, &QMenu::aboutToShow, this, &Tray::Refresh);
  Refresh();
}

void Tray::Refresh() {
  auto remote = controller_.remote_store().Read();
  const bool registered = remote && !remote->remote_id.empty();
  Item("pause")->setVisible(registered && !remote->paused);
  Item("resume")->setVisible(registered && remote->paused);
}

QAction* Tray::Item(const QString& id) const {
  for (QAction* a : menu_.actions()) {
    if (a->objectName() == id) return a;
  }
  return nullptr;
}

void Tray::activated(QSystemTrayIcon::ActivationReason reason) {
  if (reason == QSystemTrayIcon::Trigger) window_.ShowAndFocus(true);
}

}  // namespace orvel::desktop
