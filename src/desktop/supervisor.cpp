#include "desktop/supervisor.h"

#include "desktop/machine.h"
#include "platform/files.h"

namespace orvel::desktop {
namespace {

// waitForFinished(0) collects an exit that the event loop has not reported yet; on its own it
// cannot tell "still running" from "finished long ago".
bool stillRunning(QProcess& process) {
  if (process.state() == QProcess::NotRunning) return false;
  process.waitForFinished(0);
  return process.state() != QProcess::NotRunning;
}

}  // namespace

Supervisor::Supervisor(SupervisorOptions options) : options_(std::move(options)) {}

Supervisor::~Supervisor() {
  std::lock_guard lock(mu_);
  stopChildLocked();
}

bool Supervisor::DaemonExists() const {
  return static_cast<bool>(platform::Stat(options_.daemon_path));
}

bool Supervisor::Healthy() const { return ProbeHealth(options_.health_url, options_.probe_limit); }

Status Supervisor::Start() {
  if (Healthy()) return Ok();
  if (!DaemonExists()) {
    return Fail(Error("Bundled daemon not found at " + options_.daemon_path));
  }
  std::lock_guard lock(mu_);
  if (child_ && stillRunning(*child_)) return Ok();
  auto child = std::make_unique<QProcess>();
  child->setProgram(QString::fromStdString(options_.daemon_path));
  child->setArguments({"connect", "--headless"});
  child->setStandardInputFile(QProcess::nullDevice());
  child->setStandardOutputFile(QProcess::nullDevice());
  child->setStandardErrorFile(QProcess::nullDevice());
  child->start();
  if (!child->waitForStarted()) {
    return Fail(Error("Failed to start daemon: " + child->errorString().toStdString()));
  }
  child_ = std::move(child);
  return Ok();
}

void Supervisor::stopChildLocked() {
  if (!child_) return;
  std::unique_ptr<QProcess> child = std::move(child_);
  if (!stillRunning(*child)) return;
  // SIGTERM first: the daemon closes its health server and relay link in order.
  child->terminate();
  if (!child->waitForFinished(static_cast<int>(options_.stop_wait.count()))) {
    child->kill();
    child->waitForFinished(-1);
  }
}

void Supervisor::Stop() {
  {
    std::lock_guard lock(mu_);
    stopChildLocked();
  }
  if (DaemonExists()) (void)RunCommand({"service", "stop"}, options_.command_limit);
}

bool Supervisor::ChildRunning() {
  std::lock_guard lock(mu_);
  return child_ && stillRunning(*child_);
}

Result<CommandOutcome> Supervisor::RunCommand(const QStringList& args,
                                              std::chrono::milliseconds limit) const {
  if (!DaemonExists()) {
    return Fail(Error("Bundled daemon not found at " + options_.daemon_path));
  }
  QProcess process;
  process.setProgram(QString::fromStdString(options_.daemon_path));
  process.setArguments(args);
  process.setStandardInputFile(QProcess::nullDevice());
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start();
  if (!process.waitForStarted()) {
    return Fail(
        Error("start " + options_.daemon_path + ": " + process.errorString().toStdString()));
  }
  CommandOutcome outcome;
  if (!process.waitForFinished(static_cast<int>(limit.count()))) {
    outcome.timed_out = true;
    process.kill();
    process.waitForFinished(-1);
  } else if (process.exitStatus() == QProcess::NormalExit) {
    outcome.exit_code = process.exitCode();
  }
  outcome.output = process.readAll().toStdString();
  return outcome;
}

}  // namespace orvel::desktop
