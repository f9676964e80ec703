// The window "main": the web workspace in a web view, the page bridge set up for it, a status
// line that shows the registration run, and a close button that only hides the window.
// Thread safety: widgets, event-loop thread only.
#pragma once

#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QStringList>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "desktop/bridge.h"

class QWebChannel;

namespace orvel::desktop {

class Controller;

// Keeps the window on the service's own pages: a link or redirect to another origin opens in
// the user's browser instead (this web engine gets no security fixes, so it should load
// nothing else). Loads the program itself asks for are not restricted.
class WorkspacePage : public QWebEnginePage {
  Q_OBJECT

 public:
  WorkspacePage(QWebEngineProfile* profile, QStringList origins, QObject* parent = nullptr);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;

 private:
  const QStringList origins_;
};

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  // origins: the pages that may use the bridge; the first is the web workspace itself.
  MainWindow(Controller& controller, QUrl workspace_url, QStringList origins, FolderPicker picker);

  QWebEngineView* view() const { return view_; }
  WorkspacePage* page() const { return page_; }
  Bridge* bridge() const { return bridge_; }

  // Shows, optionally un-minimises, and focuses the window.
  void ShowAndFocus(bool unminimize);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void setupStarted();
  void setupProgress(const QString& line);
  void setupFinished(bool ok, const QString& message);

  QWebEngineView* view_;
  WorkspacePage* page_;
  Bridge* bridge_;
  QWebChannel* channel_;
  QLabel* status_label_;
  QProgressBar* progress_;
};

}  // namespace orvel::desktop
