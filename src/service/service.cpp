#include "service/service.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>
#include <thread>

#include "console/console.h"
#include "core/context.h"
#include "daemon/instance_name.h"
#include "platform/daemonize.h"
#include "platform/files.h"
#include "platform/lock_holder.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "state/state.h"

namespace orvel::service {
namespace {

using namespace std::chrono_literals;
using console::kIndent;

// How long a daemon gets for its ordered shutdown before it is killed, and how long a start
// is given to take the instance lock.
constexpr auto kStopGrace = 10s;
constexpr auto kKillWait = 3s;
constexpr auto kStartWait = 10s;
constexpr auto kPollStep = 100ms;

void line(std::ostream& out, const std::string& text) { out << kIndent << text << "\n"; }

bool reservedInDesktopExec(char c) {
  return std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

Result<std::string> unitPath() {
  auto dir = platform::UserConfigDir();
  if (!dir) return Fail(dir.error());
  return *dir + "/systemd/user/" + std::string(kUnitName);
}

Result<std::string> desktopPath() {
  auto dir = platform::UserConfigDir();
  if (!dir) return Fail(dir.error());
  return *dir + "/autostart/" + std::string(kDesktopName);
}

std::string lockPath() {
  const std::string dir = state::OrvelDir();
  return dir + "/" + daemon::InstanceLockName(dir);
}

// `systemctl --user ARGS...`; a failure carries the exit status and the trimmed output.
struct CommandResult {
  bool ok = false;
  std::string error;
  std::string output;
};

CommandResult runCommand(std::vector<std::string> argv, std::chrono::seconds limit = 30s) {
  auto run = platform::Run({.argv = std::move(argv), .output = platform::OutputMode::kMerged},
                           Context::Background(), {.timeout = limit});
  if (!run) return {.ok = false, .error = run.error().message()};
  CommandResult result{.ok = run->status.Success(), .output = trim(run->out)};
  if (!result.ok) result.error = run->status.ToString();
  return result;
}

CommandResult systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), {"systemctl", "--user"});
  return runCommand(std::move(args));
}

Status writeBackend(std::string_view word) {
  return platform::ReplaceFile(state::ServiceBackendPath(), std::string(word) + "\n", 0644);
}

// Waits until the lock is held (want_running) or free; answers the holder (0 when free).
int waitForDaemon(bool want_running, std::chrono::steady_clock::duration limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const int pid = RunningDaemon();
    if ((pid != 0) == want_running || std::chrono::steady_clock::now() >= end) return pid;
    std::this_thread::sleep_for(kPollStep);
  }
}

// SIGTERM, so the daemon runs its ordered shutdown; SIGKILL when it has not let go of the lock
// in time. Answers whether a daemon was running.
bool stopDaemon() {
  const int pid = RunningDaemon();
  if (pid == 0) return false;
  (void)platform::SendStopSignal(pid, platform::StopSignal::kTerminate);
  if (waitForDaemon(false, kStopGrace) == 0) return true;
  if (const int left = RunningDaemon(); left != 0) {
    (void)platform::SendStopSignal(left, platform::StopSignal::kKill);
    waitForDaemon(false, kKillWait);
  }
  return true;
}

// program: what to start; empty for this process's own executable.
Status startDirect(const std::string& program) {
  auto exe = program.empty() ? platform::SelfExecutable() : Result<std::string>(program);
  if (!exe) return Fail(Wrap("failed to find executable", exe.error()));
  auto pid = platform::SpawnDetached({.argv = {*exe, "connect", "--headless"},
                                      .output_path = state::LogPath(),
                                      .output_mode = state::kLogFileMode});
  if (!pid) return Fail(pid.error());
  (void)state::WritePid(*pid);
  return Ok();
}

// What runs after a start: the lock holder, or the reason there is none. A daemon that found
// another copy holding the lock has exited by now and is not reported as started.
Status reportStarted(std::ostream& out) {
  const int pid = waitForDaemon(true, kStartWait);
  if (pid == 0) {
    return Failf("the daemon did not stay running (see {} or run: orvel service logs)",
                 state::LogPath());
  }
  line(out, console::Green(fmt::format("{} Service started (PID: {})", console::kCheckMark, pid)));
  return Ok();
}

Status startService(std::ostream& out, const std::string& program = {}) {
  if (const int pid = RunningDaemon(); pid != 0) {
    line(out, console::Yellow(fmt::format("• Already running (PID: {})", pid)));
    return Ok();
  }
  if (CurrentBackend() == kBackendAutostart) {
    if (auto st = startDirect(program); !st) return st;
    return reportStarted(out);
  }
  const CommandResult sys = systemctl({"start", std::string(kUnitName)});
  if (!sys.ok) {
    if (auto st = startDirect(program); !st) {
      return Failf("start failed (systemd: {} / {}; direct: {})", sys.error, sys.output,
                   st.error().message());
    }
  }
  return reportStarted(out);
}

void printInstalled(std::ostream& out, std::string_view backend, std::string_view name) {
  line(out, console::Green(
                fmt::format("{} Service installed, enabled, and started", console::kCheckMark)));
  line(out, console::Faint(fmt::format("Backend: {}", backend)));
  line(out, console::Faint(fmt::format("Name:    {}", name)));
  line(out, console::Faint("Manage:  orvel service start|stop|restart|status|logs|uninstall"));
}

void warnStartFailed(std::ostream& out, const Error& err) {
  line(out, console::Yellow(fmt::format("{} Installed but immediate start failed: {}",
                                        console::kWarnMark, err.message())));
}

// Registers the user unit; a failure means there is no usable user service manager.
Status installSystemd(const std::string& exe) {
  // systemd refuses these in a program name however they are quoted.
  if (exe.find_first_of("\"\\") != std::string::npos) {
    return Failf("executable path {} cannot be named in a unit", exe);
  }
  auto path = unitPath();
  if (!path) return Fail(path.error());
  const CommandResult probe = systemctl({"show-environment"});
  if (!probe.ok) return Failf("{}: {}", probe.error, probe.output);
  if (auto st = platform::MakeDirs(path->substr(0, path->rfind('/')), 0755); !st) return st;
  if (auto st = platform::ReplaceFile(*path, UnitFile(exe), 0644); !st) return st;
  for (std::vector<std::string> args :
       {std::vector<std::string>{"daemon-reload"},
        std::vector<std::string>{"enable", std::string(kUnitName)}}) {
    const CommandResult r = systemctl(args);
    if (!r.ok) {
      (void)platform::RemoveFile(*path);
      return Failf("systemctl --user {}: {}: {}", args.front(), r.error, r.output);
    }
  }
  return Ok();
}

Status installAutostart(const std::string& exe) {
  auto path = desktopPath();
  if (!path) return Fail(path.error());
  if (auto st = platform::MakeDirs(path->substr(0, path->rfind('/')), 0755); !st) return st;
  return platform::ReplaceFile(*path, DesktopEntry(exe), 0644);
}

// Joins the words, each written by `escape` (which answers whether the character makes the
// word need double quotes); an empty word is quoted too.
template <typename Escape>
std::string joinWords(const std::vector<std::string>& argv, Escape escape) {
  std::string text;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    std::string word;
    bool quote = argv[i].empty();
    for (char c : argv[i]) quote = escape(c, i == 0, word) || quote;
    if (i > 0) text += ' ';
    text += quote ? "\"" + word + "\"" : word;
  }
  return text;
}

}  // namespace

std::string SystemdCommandLine(const std::vector<std::string>& argv) {
  return joinWords(argv, [](char c, bool is_program, std::string& word) {
    if (c == '%') {
      word += "%%";
    } else if (c == '$' && !is_program) {
      word += "$$";
    } else if (c == '"' || c == '\\') {
      word += '\\';
      word += c;
      return true;
    } else {
      word += c;
      return c == ' ' || c == '\t' || c == '\'' || c == ';';
    }
    return false;
  });
}

std::string DesktopCommandLine(const std::vector<std::string>& argv) {
  return joinWords(argv, [](char c, bool, std::string& word) {
    // Quoting escapes first, then the key file's own escape of the backslash.
    if (c == '"' || c == '`' || c == '$' || c == '\\') word += "\\\\";
    if (c == '\\') {
      word += "\\\\";
    } else if (c == '%') {
      word += "%%";
    } else {
      word += c;
    }
    return reservedInDesktopExec(c);
  });
}

std::string UnitFile(const std::string& exe) {
  return fmt::format(
      "[Unit]\n"
      "Description=Orvel remote daemon\n"
      "After=network-online.target\n"
      // Restarts are 60 s apart: the default 10 s interval would never see three of them.
      "StartLimitIntervalSec=300\n"
      "StartLimitBurst=3\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={}\n"
      "WorkingDirectory=%h\n"
      "Restart=on-failure\n"
      "RestartSec=60\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      SystemdCommandLine({exe, "connect", "--headless"}));
}

std::string DesktopEntry(const std::string& exe) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Orvel\n"
      "Comment=Orvel remote daemon\n"
      "Exec={}\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "X-GNOME-Autostart-enabled=true\n",
      DesktopCommandLine({exe, "connect", "--headless"}));
}

std::string CurrentBackend() {
  auto data = platform::ReadFile(state::ServiceBackendPath());
  std::string word = data ? trim(*data) : std::string();
  return word.empty() ? std::string(kBackendSystemd) : word;
}

int RunningDaemon() { return platform::LockHolder(lockPath()).value_or(0); }

Status Install(std::ostream& out) {
  auto exe = platform::SelfExecutable();
  if (!exe) return Fail(Wrap("failed to find executable", exe.error()));
  auto home = platform::HomeDir();
  if (!home) return Fail(Wrap("failed to resolve home directory", home.error()));
  if (auto st = platform::MakeDirs(state::OrvelDir(), state::kStateDirMode); !st) {
    return Fail(Wrap("failed to create .orvel dir", st.error()));
  }
  // A running daemon (of whichever executable) makes way, so the start below starts this one.
  stopDaemon();

  auto systemd = installSystemd(*exe);
  if (systemd) {
    if (auto st = writeBackend(kBackendSystemd); !st) return st;
    if (auto st = startService(out); !st) warnStartFailed(out, st.error());
    printInstalled(out, "systemd (user unit)", kUnitName);
    return Ok();
  }
  if (auto st = installAutostart(*exe); !st) {
    return Failf("could not register auto-start\n  systemd: {}\n  autostart: {}",
                 systemd.error().message(), st.error().message());
  }
  if (auto st = writeBackend(kBackendAutostart); !st) return st;
  if (auto st = startService(out); !st) warnStartFailed(out, st.error());
  printInstalled(out, "XDG autostart (current user)", kDesktopName);
  return Ok();
}

Status Stop(std::ostream& out) {
  if (CurrentBackend() == kBackendSystemd) (void)systemctl({"stop", std::string(kUnitName)});
  stopDaemon();
  state::RemovePid();
  line(out, console::Green(fmt::format("{} Service stopped", console::kCheckMark)));
  return Ok();
}

Status Start(std::ostream& out) { return startService(out); }

Status Restart(std::ostream& out, const std::string& program) {
  if (auto st = Stop(out); !st) {
    line(out, console::Faint(fmt::format("stop: {}", st.error().message())));
  }
  std::this_thread::sleep_for(500ms);
  return startService(out, program);
}

Status Uninstall(std::ostream& out) {
  (void)systemctl({"disable", "--now", std::string(kUnitName)});
  (void)Stop(out);
  if (auto path = unitPath(); path && platform::RemoveFile(*path)) {
    (void)systemctl({"daemon-reload"});
  }
  if (auto path = desktopPath(); path) (void)platform::RemoveFile(*path);
  (void)platform::RemoveFile(state::ServiceBackendPath());
  state::RemovePid();
  line(out, console::Green(fmt::format("{} Service removed", console::kCheckMark)));
  line(out, console::Faint("Backend: user auto-start (systemd user unit or XDG autostart)"));
  return Ok();
}

Status ShowStatus(std::ostream& out) {
  out << "\n";
  line(out, console::Bold("Local Daemon"));
  out << "\n";
  if (const int pid = RunningDaemon(); pid != 0) {
    line(out, console::Green(fmt::format("{} Running (PID: {})", console::kDotMark, pid)));
  } else {
    line(out, console::Red(fmt::format("{} Stopped", console::kDotMark)));
    if (auto stale = state::ReadPid(); stale && *stale > 0) state::RemovePid();
  }
  out << "\n";
  const std::string backend = CurrentBackend();
  line(out, console::Faint(fmt::format("Backend: {}", backend)));
  if (backend == kBackendSystemd) {
    const CommandResult show =
        systemctl({"show", std::string(kUnitName),
                   "--property=LoadState,ActiveState,SubState,UnitFileState,MainPID"});
    if (!show.ok) {
      line(out, fmt::format("Unit: no user service manager ({})", show.error));
    } else {
      std::string_view rest = show.output;
      while (!rest.empty()) {
        const auto nl = rest.find('\n');
        line(out, std::string(rest.substr(0, nl)));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      }
      // Without lingering the user manager, and the service with it, ends at log-out.
      const char* user = std::getenv("USER");
      const CommandResult linger =
          runCommand({"loginctl", "show-user", user != nullptr ? user : "", "--property=Linger"});
      if (!linger.ok || linger.output != "Linger=yes") {
        line(out, console::Faint("The service stops at log-out; to keep it running, run: "
                                 "loginctl enable-linger"));
      }
    }
  }
  if (auto path = desktopPath(); path && platform::Stat(*path)) {
    line(out, console::Faint(fmt::format("Autostart entry: {}", *path)));
  }
  return Ok();
}

Status FollowLogs(std::ostream& out) {
  const std::string path = state::LogPath();
  if (!platform::Stat(path)) {
    line(out, console::Faint(fmt::format("No log file yet at {}", path)));
    line(out, console::Faint("Start the service (orvel service start) or run: orvel connect"));
    return Ok();
  }
  out.flush();
  auto tail = platform::Process::Start(
      {.argv = {"tail", "-n", "50", "-F", path}, .output = platform::OutputMode::kMerged});
  if (tail) {
    // The child writes into a pipe of ours, not into our standard output: copy it through.
    (*tail)->ReadOutput([&out](platform::Stream, std::string_view data) {
      out.write(data.data(), static_cast<std::streamsize>(data.size()));
      out.flush();
    });
    const auto status = (*tail)->Wait();
    if (status.Success() || status.signal != 0) return Ok();
  }
  // Polling: the last 32 KiB, then whatever is appended.
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return Failf("open {}: cannot read", path);
  if (std::fseek(file, 0, SEEK_END) == 0 && std::ftell(file) > 32768) {
    std::fseek(file, -32768, SEEK_END);
  } else {
    std::fseek(file, 0, SEEK_SET);
  }
  char buf[4096];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, file);
    if (n > 0) {
      out.write(buf, static_cast<std::streamsize>(n));
      out.flush();
      continue;
    }
    if (std::ferror(file) != 0) {
      std::fclose(file);
      return Failf("read {}: i/o error", path);
    }
    std::clearerr(file);
    std::this_thread::sleep_for(500ms);
  }
}

}  // namespace orvel::service
