// The desktop program's behaviour without its widgets: the seven page commands, pause and
// resume, the workspace change, browser sign-in and the orvel:// links that complete it, the
// move of the daemon's own start at login to ours, and the daemon's supervision behind them.
// The window, the tray and the page bridge only call in here.
// Thread safety: lives on the event-loop thread and is called there. The registration run of
// `orvel setup` is the one piece of work done elsewhere (on a thread of its own, with a time
// limit); its progress and its end come back as signals.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThread>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"
#include "desktop/machine.h"
#include "desktop/signin.h"
#include "desktop/supervisor.h"

namespace orvel::desktop {

enum class Caller {
  kCommand,  // the page: errors are reported and stop the action
  kTray,     // the tray: errors are dropped and the action goes on
};

struct ControllerOptions {
  SupervisorOptions supervisor;
  // The page shown in the window (the relay's dashboard), without a trailing "/".
  std::string workspace_url;
  // The desktop program itself, for the start-at-login entry.
  std::string self_exe;
  std::chrono::milliseconds setup_limit{180'000};
  // Opens the sign-in page in the user's browser.
  std::function<Status(const std::string& url)> open_url;
};

class Controller : public QObject {
  Q_OBJECT

 public:
  explicit Controller(ControllerOptions options, QObject* parent = nullptr);
  // Waits for a setup run still in progress (it is bounded by its time limit).
  ~Controller() override;

  Supervisor& supervisor() { return supervisor_; }
  RemoteStore& remote_store() { return remote_; }
  const ControllerOptions& options() const { return options_; }

  // The page commands. Errors carry the text the page shows.
  std::string GetStatus();
  Status Pause(Caller caller);
  Status Resume(Caller caller);
  // Stores the folder in remote.json and restarts a daemon that is not paused. A missing
  // remote.json stores nothing and succeeds.
  Status ChangeWorkspace(const std::string& folder);
  Result<bool> GetAutostart();
  Status SetAutostart(bool enabled);
  Status SignIn();

  // An orvel:// link: completes the pending sign-in when it carries the key and its state.
  void HandleDeepLink(const QString& url);
  // The arguments of a second launch: every one that starts with "orvel://".
  void HandleForwardedArguments(const QStringList& args);

  // Start-up: moves the daemon's own start at login to ours, then starts the daemon when the
  // machine is registered and not paused. Failures leave no trace.
  void StartUp();
  // "Quit": stops the daemon.
  void ShutDown();

  bool SetupRunning() const { return setup_running_; }

 signals:
  void showWindowRequested();
  void reloadRequested();
  // The machine was paused, resumed or newly signed in: views of its state should refresh.
  void machineChanged();
  void setupStarted();
  void setupProgress(const QString& line);
  // ok is false when setup failed or ran out of time; message says why.
  void setupFinished(bool ok, const QString& message);

 private:
  void migrateDaemonAutostart();
  void runSetup();
  void finishSignIn();

  const ControllerOptions options_;
  Supervisor supervisor_;
  RemoteStore remote_;
  PendingSignIn pending_;
  bool setup_running_ = false;
  QPointer<QThread> worker_;  // the setup run; deletes itself when it ends
};

}  // namespace orvel::desktop
