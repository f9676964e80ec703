// orvel-desktop: the web workspace in a window, the machine in the tray, and the daemon `orvel`
// beside it kept running while the machine is registered and not paused.
#include <QApplication>

#include <cstdio>

#include "desktop/app.h"

int main(int argc, char** argv) {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QApplication::setApplicationName("Orvel");
  QApplication::setApplicationVersion(QString::fromLatin1(ORVEL_DESKTOP_VERSION));
  QApplication::setDesktopFileName("orvel-desktop");
  // Closing the window hides it; the tray's "Quit Orvel" is the way out.
  QApplication::setQuitOnLastWindowClosed(false);

  const QStringList args = QApplication::arguments();
  auto socket = orvel::desktop::SingleInstance::DefaultSocketPath();
  if (!socket) {
    std::fprintf(stderr, "error while running orvel desktop: %s\n",
                 socket.error().message().c_str());
    return 1;
  }
  // A copy runs already: it gets our arguments (an orvel:// link, say) and shows its window.
  if (orvel::desktop::SingleInstance::Forward(*socket, args)) return 0;

  orvel::desktop::DesktopApp desktop(orvel::desktop::LoadSettings());
  if (auto st = desktop.Start(args, *socket); !st) {
    std::fprintf(stderr, "error while running orvel desktop: %s\n", st.error().message().c_str());
    return 1;
  }
  return app.exec();
}
