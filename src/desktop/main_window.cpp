#include "desktop/main_window.h"

#include <QCloseEvent>
#include <QStatusBar>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include "desktop/controller.h"
#include "platform/open_url.h"

namespace orvel::desktop {

WorkspacePage::WorkspacePage(QWebEngineProfile* profile, QStringList origins, QObject* parent)
    : QWebEnginePage(profile, parent), origins_(std::move(origins)) {}

bool WorkspacePage::acceptNavigationRequest(const QUrl& url, NavigationType type,
                                            bool is_main_frame) {
  if (!is_main_frame || type == NavigationTypeTyped || type == NavigationTypeReload ||
      OriginAllowed(url, origins_)) {
    return true;
  }
  const std::string text = url.toString(QUrl::FullyEncoded).toStdString();
  if (platform::IsOpenableUrl(text)) (void)platform::OpenUrl(text);
  return false;
}

MainWindow::MainWindow(Controller& controller, QUrl workspace_url, QStringList origins,
                       FolderPicker picker)
    : view_(new QWebEngineView(this)),
      page_(new WorkspacePage(QWebEngineProfile::defaultProfile(), origins, view_)),
      bridge_(new Bridge(controller, page_, origins, std::move(picker), this)),
      channel_(new QWebChannel(this)),
      status_label_(new QLabel(this)),
      progress_(new QProgressBar(this)) {
  setObjectName("main");
  setWindowTitle("Orvel");
  resize(1280, 820);
  setMinimumSize(900, 640);

  channel_->registerObject("orvelDesktop", bridge_);
  page_->setWebChannel(channel_);
  // At document creation, so that the page's own scripts find the global (a script run from
  // loadStarted would land in the old document). Main frame only: a foreign iframe gets none.
  QWebEngineScript script;
  script.setName("orvel-desktop-bridge");
  script.setSourceCode(BridgeScript(origins));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  page_->scripts().insert(script);
  view_->setPage(page_);
  setCentralWidget(view_);

  progress_->setRange(0, 0);
  progress_->setMaximumWidth(160);
  progress_->hide();
  statusBar()->addWidget(status_label_, 1);
  statusBar()->addPermanentWidget(progress_);
  statusBar()->hide();

  connect(&controller, &Controller::setupStarted, this, &MainWindow::setupStarted);
  connect(&controller, &Controller::setupProgress, this, &MainWindow::setupProgress);
  connect(&controller, &Controller::setupFinished, this, &MainWindow::setupFinished);
  connect(&controller, &Controller::reloadRequested, page_,
          [this] { page_->runJavaScript("window.location.reload()"); });

  view_->load(workspace_url);
}

void MainWindow::ShowAndFocus(bool unminimize) {
  show();
  if (unminimize && isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
  raise();
  activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // The tray is the way back; the program ends only through "Quit Orvel".
  hide();
  event->ignore();
}

void MainWindow::setupStarted() {
  status_label_->setText("Registering this machine…");
  progress_->show();
  statusBar()->show();
}

void MainWindow::setupProgress(const QString& line) { status_label_->setText(line); }

void MainWindow::setupFinished(bool ok, const QString& message) {
  progress_->hide();
  if (ok) {
    statusBar()->hide();
  } else {
    status_label_->setText("Registration failed: " + message);
  }
}

}  // namespace orvel::desktop
