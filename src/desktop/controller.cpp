#include "desktop/controller.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include "desktop/autostart.h"
#include "platform/paths.h"

namespace orvel::desktop {

Controller::Controller(ControllerOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)), supervisor_(options_.supervisor) {
  // The setup thread emits; the sign-in goes on here, on the event-loop thread.
  connect(
      this, &Controller::setupFinished, this,
      [this] {
        if (!setup_running_) return;
        setup_running_ = false;
        finishSignIn();
      },
      Qt::QueuedConnection);
}

Controller::~Controller() {
  // The setup thread emits on this object: it must not outlive it.
  if (worker_) worker_->wait();
}

std::string Controller::GetStatus() {
  return StatusJson(ReadCliConfig(), remote_.Read(), [this] { return supervisor_.Healthy(); });
}

Status Controller::Pause(Caller caller) {
  auto saved = remote_.Update([](state::RemoteConfig& c) { c.paused = true; });
  if (!saved && caller == Caller::kCommand) return Fail(saved.error());
  supervisor_.Stop();
  emit machineChanged();
  return Ok();
}

Status Controller::Resume(Caller caller) {
  auto saved = remote_.Update([](state::RemoteConfig& c) { c.paused = false; });
  if (!saved && caller == Caller::kCommand) return Fail(saved.error());
  auto started = supervisor_.Start();
  emit machineChanged();
  if (caller == Caller::kTray) return Ok();
  return started;
}

Status Controller::ChangeWorkspace(const std::string& folder) {
  bool paused = false;
  auto saved = remote_.Update([&](state::RemoteConfig& c) {
    c.workspace = folder;
    paused = c.paused;
  });
  if (!saved) return Fail(saved.error());
  if (!*saved || paused) return Ok();
  // The daemon reads its workspace at start.
  supervisor_.Stop();
  (void)supervisor_.Start();
  return Ok();
}

Result<bool> Controller::GetAutostart() { return AutostartEnabled(); }

Status Controller::SetAutostart(bool enabled) {
  return desktop::SetAutostart(enabled, options_.self_exe);
}

Status Controller::SignIn() {
  auto state_value = NewSignInState();
  if (!state_value) return Fail(state_value.error());
  pending_.Set(*state_value);
  if (!options_.open_url) return Fail(Error("no way to open the browser"));
  return options_.open_url(SignInUrl(options_.workspace_url, *state_value));
}

void Controller::HandleDeepLink(const QString& url) {
  auto link = ParseDeepLink(url.toStdString());
  if (!link || !link->key) return;
  // Taken whatever follows: a link with a key is the answer to this sign-in, right or wrong.
  auto expected = pending_.Take();
  if (!expected || !link->state || !SameState(*expected, *link->state)) return;

  state::CliConfig cli = ReadCliConfig();
  cli.api_key = *link->key;
  (void)state::SaveCliConfig(cli);

  auto remote = remote_.Read();
  if ((!remote || remote->remote_id.empty()) && supervisor_.DaemonExists()) {
    runSetup();
    return;
  }
  finishSignIn();
}

void Controller::HandleForwardedArguments(const QStringList& args) {
  for (const QString& arg : args) {
    if (arg.startsWith("orvel://")) HandleDeepLink(arg);
  }
  emit showWindowRequested();
}

void Controller::runSetup() {
  if (setup_running_) return;  // the run in progress finishes the sign-in
  setup_running_ = true;
  emit setupStarted();
  auto home = platform::HomeDir();
  const QString workspace = QString::fromStdString(home ? *home : std::string("."));
  const QString program = QString::fromStdString(supervisor_.DaemonPath());
  const int limit = static_cast<int>(options_.setup_limit.count());
  // Registration talks to the service: it can take long, so it must not hold the event loop.
  QThread* worker = QThread::create([this, program, workspace, limit] {
    QProcess setup;
    setup.setProgram(program);
    setup.setArguments({"setup", "--no-service", "--workspace", workspace});
    setup.setStandardInputFile(QProcess::nullDevice());
    setup.setProcessChannelMode(QProcess::MergedChannels);
    setup.start();
    if (!setup.waitForStarted()) {
      emit setupFinished(false, "could not start setup: " + setup.errorString());
      return;
    }
    QElapsedTimer clock;
    clock.start();
    QByteArray pending;
    auto forwardLines = [&] {
      pending += setup.readAll();
      for (qsizetype nl; (nl = pending.indexOf('\n')) >= 0; pending.remove(0, nl + 1)) {
        const QString line = QString::fromUtf8(pending.left(nl)).trimmed();
        if (!line.isEmpty()) emit setupProgress(line);
      }
    };
    while (setup.state() != QProcess::NotRunning) {
      if (clock.elapsed() > limit) {
        setup.kill();
        setup.waitForFinished(-1);
        emit setupFinished(false, "setup did not finish in time");
        return;
      }
      setup.waitForReadyRead(100);
      forwardLines();
    }
    forwardLines();
    const bool ok = setup.exitStatus() == QProcess::NormalExit && setup.exitCode() == 0;
    emit setupFinished(ok, ok ? QString() : "setup failed");
  });
  connect(worker, &QThread::finished, worker, &QObject::deleteLater);
  worker_ = worker;
  worker->start();
}

void Controller::finishSignIn() {
  (void)remote_.Update([](state::RemoteConfig& c) { c.paused = false; });
  (void)supervisor_.Start();
  emit machineChanged();
  emit showWindowRequested();
  emit reloadRequested();
}

void Controller::migrateDaemonAutostart() {
  if (!DaemonAutostartPresent()) return;
  if (supervisor_.DaemonExists()) {
    (void)supervisor_.RunCommand({"service", "uninstall"}, options_.supervisor.command_limit);
  }
  (void)desktop::SetAutostart(true, options_.self_exe);
}

void Controller::StartUp() {
  migrateDaemonAutostart();
  auto remote = remote_.Read();
  if (remote && !remote->remote_id.empty() && !remote->paused) (void)supervisor_.Start();
}

void Controller::ShutDown() { supervisor_.Stop(); }

}  // namespace orvel::desktop
