#include "daemon/connect.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>

#include "browser/server.h"
#include "browser/tools.h"
#include "capabilities/capabilities.h"
#include "config/config.h"
#include "console/console.h"
#include "core/executor.h"
#include "core/logger.h"
#include "daemon/health_server.h"
#include "daemon/instance_name.h"
#include "daemon/io_runtime.h"
#include "daemon/register_tools.h"
#include "daemon/workspace_notifier.h"
#include "platform/daemonize.h"
#include "platform/log_file.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/single_instance.h"
#include "relay/client.h"
#include "router/router.h"
#include "skills/manager.h"
#include "ssh/handler.h"
#include "ssh/server.h"
#include "state/state.h"
#include "tools/files/fileutil.h"
#include "tools/net/tunnel.h"
#include "tools/tools_handler.h"
#include "workspace/workspace.h"

namespace orvel::daemon {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAlreadyRunningLine =
    "orvel: another daemon is already running for this machine - exiting.\n";
constexpr auto kHealthShutdownLimit = 5s;
// daemon.log moves to daemon.log.1 at this size: at most twice this on disk.
constexpr std::uint64_t kLogRotateAt = std::uint64_t{10} << 20;
// Network I/O never blocks, so a couple of threads carry the relay link and the health endpoint.
constexpr int kIoThreads = 2;

// A whole number from the environment variable name, or fallback when it is unset or empty.
// Errors: "invalid NAME "TEXT": want a whole number from MIN to MAX".
Result<std::int64_t> envNumber(const char* name, std::int64_t fallback, std::int64_t min,
                               std::int64_t max) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  std::int64_t value = 0;
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end || value < min || value > max) {
    return Failf("invalid {} \"{}\": want a whole number from {} to {}", name, text, min, max);
  }
  return value;
}

// The bridge's limits; ORVEL_SSH_LINK_GRACE_MS and ORVEL_SSH_IDLE_MS shorten them in tests.
Result<ssh::SshBridgeLimits> bridgeLimits() {
  constexpr std::int64_t kMaxMs = std::int64_t{30} * 24 * 3600 * 1000;  // 30 days
  ssh::SshBridgeLimits limits;
  auto grace = envNumber("ORVEL_SSH_LINK_GRACE_MS", limits.link_grace.count(), 1, kMaxMs);
  if (!grace) return Fail(grace.error());
  auto idle = envNumber("ORVEL_SSH_IDLE_MS", limits.idle.count(), 1, kMaxMs);
  if (!idle) return Fail(idle.error());
  limits.link_grace = std::chrono::milliseconds(*grace);
  limits.idle = std::chrono::milliseconds(*idle);
  return limits;
}

// The browser timings; ORVEL_BROWSER_FORWARD_MS and ORVEL_BROWSER_IDLE_MS shorten them in
// tests.
Status browserTimings(browser::ServerConfig& config) {
  constexpr std::int64_t kMaxMs = std::int64_t{24} * 3600 * 1000;
  auto forward = envNumber("ORVEL_BROWSER_FORWARD_MS", config.forward_timeout.count(), 1, kMaxMs);
  if (!forward) return Fail(forward.error());
  auto idle = envNumber("ORVEL_BROWSER_IDLE_MS", config.idle_timeout.count(), 1, kMaxMs);
  if (!idle) return Fail(idle.error());
  config.forward_timeout = std::chrono::milliseconds(*forward);
  config.idle_timeout = std::chrono::milliseconds(*idle);
  return Ok();
}

// What the browser state task acts on: the extension came or went, or the relay link has
// just sent its handshake (which carries the start-up capabilities only).
enum class BrowserEvent { kConnected, kDisconnected, kHandshake };

// The browser state channel. Put never blocks (it is called on I/O threads): when the queue is
// full the newest event replaces the last one, as only the latest state matters.
class BrowserEvents {
 public:
  void Put(BrowserEvent e) {
    {
      std::lock_guard lock(mu_);
      if (events_.size() >= kCapacity) {
        events_.back() = e;
      } else {
        events_.push_back(e);
      }
    }
    cv_.notify_one();
  }
  // The next event, or nothing once closed.
  std::optional<BrowserEvent> Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !events_.empty(); });
    if (events_.empty()) return std::nullopt;
    BrowserEvent e = events_.front();
    events_.pop_front();
    return e;
  }
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  static constexpr std::size_t kCapacity = 16;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<BrowserEvent> events_;  // guarded by mu_
  bool closed_ = false;              // guarded by mu_
};

// Removes the PID file on the way out, if this run wrote it.
class PidFileGuard {
 public:
  explicit PidFileGuard(bool wrote) : wrote_(wrote) {}
  ~PidFileGuard() {
    if (wrote_) state::RemovePid();
  }
  PidFileGuard(const PidFileGuard&) = delete;
  PidFileGuard& operator=(const PidFileGuard&) = delete;

 private:
  bool wrote_;
};

}  // namespace

Status RunConnect(bool headless) {
  // 1. One daemon per state directory; the lock is released last, when `lock` goes.
  const std::string state_dir = state::OrvelDir();
  auto lock = platform::AcquireInstanceLock(state_dir, InstanceLockName(state_dir));
  if (!lock) {
    if (lock.error().kind() == platform::kAlreadyRunning) {
      std::fwrite(kAlreadyRunningLine.data(), 1, kAlreadyRunningLine.size(), stderr);
      return Ok();
    }
    return Fail(Wrap("single-instance lock", lock.error()));
  }

  // 2. Detach. A peer that goes away must surface as a write error, not end the daemon.
  // --headless never writes to standard output; the hang-up of a terminal is ignored headless
  // (see below).
  if (headless) platform::DetachFromTerminal();
  platform::IgnoreBrokenPipe();
  platform::LimitMemoryArenas();

  // 3-4. Logger and PID file.
  std::shared_ptr<Logger> log = platform::OpenLogger(
      state::LogPath(), !headless, {.dir = state::kStateDirMode, .file = state::kLogFileMode},
      kLogRotateAt);
  // Anyone who can reach a listener can repeat a WARN at will: not one line per attempt.
  log->SetRepeatLimit({});
  bool wrote_pid = false;
  if (auto st = state::WritePid(platform::CurrentProcessId()); !st) {
    log->Warn("failed to write PID file", {{"error", st.error()}});
  } else {
    wrote_pid = true;
  }
  PidFileGuard pid_guard(wrote_pid);

  // 5-6. Configuration.
  auto loaded = config::Load();
  if (!loaded) {
    log->Error("failed to load config", {{"error", loaded.error()}});
    return Fail(loaded.error());
  }
  const config::Config cfg = std::move(*loaded);
  WithholdSecretFromChildren(cfg);
  if (cfg.relay_url.empty()) {
    log->Error("relay URL is required");
    return Failf("relay URL is required");
  }
  if (cfg.remote_id.empty()) {
    log->Error("remote ID is required");
    return Failf("remote ID is required");
  }
  auto bridge_limits = bridgeLimits();
  if (!bridge_limits) {
    log->Error("failed to load config", {{"error", bridge_limits.error()}});
    return Fail(bridge_limits.error());
  }
  // A port that cannot be read must not quietly become the default one.
  auto health_port = envNumber("ORVEL_HEALTH_PORT", kHealthPort, 0, 65535);
  if (!health_port) {
    log->Error("failed to load config", {{"error", health_port.error()}});
    return Fail(health_port.error());
  }

  // 7. Capabilities, fixed for the run.
  const std::vector<std::string> caps = capabilities::Discover();
  log->Info("capabilities discovered", {{"capabilities", caps}});

  // 8. Browser pairing token: the configured one, or the stored one (created when missing).
  // Without a configured token the server reads browser.json at each hello, so a token that
  // `orvel browser pair` rotates is in force at once.
  browser::ServerConfig browser_config;
  browser_config.addr = "127.0.0.1:" + std::to_string(cfg.browser_port);
  browser_config.token = cfg.browser_token;
  if (cfg.browser_token.empty()) {
    if (auto token = browser::LoadOrCreateBrowserToken(); !token) {
      log->Warn("browser pairing token unavailable, Orvel Browse disabled",
                {{"error", token.error()}});
    }
    browser_config.token_source = browser::StoredToken;
  }
  for (const auto& id : cfg.browser_extension_ids) browser_config.allowed_origins.push_back(id);
  browser_config.log = log;
  if (auto st = browserTimings(browser_config); !st) {
    log->Error("failed to load config", {{"error", st.error()}});
    return Fail(st.error());
  }
  auto browser_events = std::make_shared<BrowserEvents>();
  browser_config.on_state_change = [browser_events](bool connected) {
    browser_events->Put(connected ? BrowserEvent::kConnected : BrowserEvent::kDisconnected);
  };

  // 10. The workspace's git remote, for the handshake.
  const std::string git_remote = capabilities::DetectRemote(cfg.workspace);
  if (!git_remote.empty()) log->Info("git remote detected", {{"remote", git_remote}});

  // The daemon's threads: one executor for blocking work and one io_context for network I/O.
  // Declared before everything that uses them, so they are torn down last.
  // Dedicated threads (I/O, the relay task, one waiter per background process, the SSH accept
  // loop, poller and sessions) have a bound of their own, well above what one user runs.
  Executor executor(Executor::Limits{.max_threads = 64, .max_dedicated = 256});
  IoRuntime io(executor);
  if (auto st = io.Start(kIoThreads); !st) {
    log->Error("failed to start i/o threads", {{"error", st.error()}});
    return Fail(st.error());
  }

  // 9. The browser extension server (it runs on the I/O threads, so it is made here).
  auto browser_server = std::make_shared<browser::Server>(std::move(browser_config), io.Context());

  // A write ended half-way (kill -9, a crash) leaves its temporary file beside its target:
  // old ones go from the state folder and the workspace, off the start's path.
  (void)executor.Post([log, workspace = cfg.workspace] {
    const std::pair<std::string, int> places[] = {{state::OrvelDir(), 1}, {workspace, 8}};
    for (const auto& [dir, depth] : places) {
      if (dir.empty()) continue;
      for (const auto& path : tools::RemoveStaleTempFiles(dir, {.depth = depth})) {
        log->Info("removed stale temporary file", {{"path", path}});
      }
    }
  });

  // 11. The shared workspace.
  auto shared_workspace = std::make_shared<workspace::SharedWorkspace>(cfg.workspace);

  // 12. Skills manager and its watcher; closed at exit. It follows every workspace switch.
  auto skill_manager = skills::Manager::New(
      {.log = log, .executor = &executor, .github_raw_url = cfg.github_raw_url});
  skill_manager->SetWorkspace(cfg.workspace);
  skill_manager->StartWatcher();

  // 13. The tunnel and process managers and the tools. Tunnels last for this run only.
  auto tunnels = std::make_shared<tools::TunnelManager>();
  // Background processes outlive the daemon: the manager only stops following them at exit.
  tools::ProcessManager::Options process_options;
  process_options.executor = &executor;
  auto processes = std::make_shared<tools::ProcessManager>(std::move(process_options));
  auto registry = std::make_shared<tools::ToolRegistry>();

  // 14. SSH server; closed at exit.
  auto ssh_server = ssh::SshServer::NewSshServer(log, state::HostKeyPath(), executor);
  if (!ssh_server) {
    log->Error("failed to start ssh server", {{"error", ssh_server.error()}});
    return Fail(ssh_server.error());
  }
  const int ssh_port = (*ssh_server)->Port();

  // 15-16. Relay client and router.
  relay::WsClientOptions relay_options;
  relay_options.io_context = &io.Context();
  relay_options.executor = &executor;
  // Bridge sessions outlive a lost link only for a while: the relay may resume them.
  ssh::SshHandler* bridge = nullptr;  // set before the relay task starts
  relay_options.on_link_lost = [&bridge] {
    if (bridge != nullptr) bridge->LinkLost();
  };
  // A new link's handshake lists the start-up capabilities: the state task corrects it.
  relay_options.on_connected = [browser_events] { browser_events->Put(BrowserEvent::kHandshake); };
  relay::WsClient client(cfg.relay_url, cfg.remote_id, cfg.secret, caps, cfg.workspace, git_remote,
                         log, nullptr, std::move(relay_options));
  // 18. Workspace change notifier, handed to set_workspace: it runs on the request that
  // switched, with that request's context. The tools are registered once it can be made.
  RegisterTools(*registry,
                ToolDeps{shared_workspace, &cfg, &caps, log, processes, tunnels, &executor,
                         [skill_manager, notify = WorkspaceChangeNotifier(log, client.Sender())](
                             const Context& ctx, const std::string& path) {
                           skill_manager->SetWorkspace(path);
                           notify(ctx, path);
                         },
                         skill_manager, browser_server});
  tools::ToolsHandler tools_handler(registry);
  router::Handlers handlers;
  handlers.tools = [&tools_handler](const Context& ctx, const jsonrpc::JsonRpcRequest& req) {
    return tools_handler.Handle(ctx, req);
  };
  const tools::TunnelHandler tunnel_handler(tunnels);
  ssh::SshHandler ssh_handler(
      log, ssh_port, client.Sender(), (*ssh_server)->Peers(), executor,
      [&client](const jsonrpc::JsonRpcResponse& resp) { return client.SendResponse(resp); },
      *bridge_limits);
  bridge = &ssh_handler;
  handlers.ssh = ssh_handler.AsMessageHandler();
  handlers.tunnel = tunnel_handler.AsMessageHandler();
  handlers.terminal = router::TerminalHandler(log);
  const router::Router router(log, std::move(handlers));
  client.SetHandler(router.AsMessageHandler());

  // 17. Browser state task. The capability refresher sends the start-up list, plus "browser"
  // while an extension is connected, once the server has reported readiness.
  std::atomic<bool> browser_ready{false};
  auto refresh_capabilities = [&caps, &browser_ready, &client, &browser_server, log] {
    if (!browser_ready.load()) return;
    boost::json::array list;
    for (const auto& c : caps) list.emplace_back(c);
    if (browser_server->Connected()) list.emplace_back("browser");
    boost::json::object params;
    params["capabilities"] = std::move(list);
    if (auto st = client.SendNotification("system/capabilities-updated", params); !st) {
      log->Warn("failed to notify capabilities update", {{"error", st.error()}});
    }
  };
  std::promise<void> state_task_done;
  std::future<void> state_task_finished = state_task_done.get_future();
  if (auto st = executor.StartThread([&, log] {
        while (auto e = browser_events->Take()) {
          if (*e == BrowserEvent::kHandshake) {
            // Only a difference from the handshake's list needs telling.
            if (browser_server->Connected()) refresh_capabilities();
            continue;
          }
          log->Info("browser extension state changed",
                    {{"connected", *e == BrowserEvent::kConnected}});
          refresh_capabilities();
        }
        state_task_done.set_value();
      });
      !st) {
    log->Warn("browser state task unavailable", {{"error", st.error()}});
    state_task_done.set_value();
  }

  // 19. The root stop signal: ending it starts the shutdown, and every request's context ends
  // with it.
  const Context root = Context::Background().WithCancel();

  // 20-21. Health server and the signal task.
  // Only the desktop program on this machine reads it: nothing beyond the loopback interface
  // can reach it.
  const std::string health_addr = "127.0.0.1:" + std::to_string(*health_port);
  HealthServer health(health_addr, io.Context());
  std::atomic<bool> signalled{false};
  auto signals =
      platform::StopSignals::Start([log, root, &signalled, headless](std::string_view name) {
        // Headless, the closing of a terminal is not a stop request: a daemon started from a shell
        // that leads its own process group cannot leave that terminal's session.
        if (headless && name == "hangup") return;
        if (signalled.exchange(true)) return;
        log->Info("shutdown signal received", {{"signal", name}});
        root.Cancel();
      });
  if (!signals) log->Warn("stop signals unavailable", {{"error", signals.error()}});

  // 22. Health task. A port in use only costs the endpoint.
  log->Info("health server starting", {{"addr", health_addr}});
  if (auto st = health.Start(); !st) {
    log->Warn("health server unavailable (port in use), continuing without it",
              {{"error", st.error()}});
  }

  // 23-24. Start the relay task.
  log->Info("orvel starting",
            {{"remoteId", cfg.remote_id}, {"workspace", cfg.workspace}, {"sshPort", ssh_port}});
  // Run only waits while the I/O threads carry the link, but it waits for the whole run. The
  // promise is shared: this body may go on as soon as it is set, while the task still returns.
  auto relay_done = std::make_shared<std::promise<void>>();
  std::future<void> relay_finished = relay_done->get_future();
  if (auto st = executor.StartThread([&client, &root, relay_done, log] {
        Status st = client.Run(root);
        if (!st && !root.Done()) {
          log->Error("websocket client stopped", {{"error", st.error()}});
          root.Cancel();
        }
        relay_done->set_value();
      });
      !st) {
    log->Error("websocket client stopped", {{"error", Wrap("start relay task", st.error())}});
    relay_done->set_value();
    root.Cancel();
  }

  // 25-27. Browser task and readiness. Nothing else depends on the browser server.
  auto readiness = std::make_shared<std::promise<bool>>();
  std::future<bool> ready_value = readiness->get_future();
  std::promise<void> browser_done;
  std::future<void> browser_finished = browser_done.get_future();
  if (auto st = executor.StartThread([&, readiness, log] {
        Status run = browser_server->Run(root, [readiness](bool ok) { readiness->set_value(ok); });
        if (!run) {
          log->Warn("browser extension server unavailable, Orvel Browse disabled",
                    {{"error", run.error()}});
        }
        browser_done.set_value();
      });
      !st) {
    log->Warn("browser extension server unavailable, Orvel Browse disabled",
              {{"error", st.error()}});
    browser_done.set_value();
  }
  if (ready_value.wait_for(5s) == std::future_status::ready) {
    browser_ready = ready_value.get();
  } else {
    log->Warn("browser extension server did not report readiness in time");
  }
  if (browser_ready && browser_server->Connected()) refresh_capabilities();

  // 28. Run until stopped.
  root.Wait();

  log->Info("health server shutting down");
  if (auto st = health.Shutdown(kHealthShutdownLimit); !st) {
    log->Error("health server shutdown failed", {{"error", st.error()}});
  }
  // Background processes run on by design (a development server survives a restart); the log
  // says which, so the user can end them.
  processes->LogLeftRunning(*log);
  log->Info("orvel stopped");

  // Undo the start-up in reverse. The relay task notices the stop by itself; it is joined
  // only because the client cannot be destroyed under it. Then the SSH server and the skills
  // manager close, the PID file goes and the lock is released (destructors below).
  root.Cancel();
  relay_finished.wait();
  browser_finished.wait();
  browser_events->Close();
  state_task_finished.wait();
  if (auto st = (*ssh_server)->Close(); !st) {
    log->Error("failed to close ssh server", {{"error", st.error()}});
  }
  skill_manager->Close();
  return Ok();
}

Status RunDaemonized() {
  auto exe = platform::SelfExecutable();
  if (!exe) return Fail(Wrap("failed to find executable", exe.error()));

  // A detached child that finds a daemon running would exit at once, after this process had
  // written its PID into the PID file of the running daemon: ask the lock first.
  const std::string state_dir = state::OrvelDir();
  if (auto probe = platform::AcquireInstanceLock(state_dir, InstanceLockName(state_dir));
      !probe && probe.error().kind() == platform::kAlreadyRunning) {
    std::fwrite(kAlreadyRunningLine.data(), 1, kAlreadyRunningLine.size(), stderr);
    return Ok();
  }

  // The probe created the state directory; output goes to daemon.log when it can be opened.
  auto pid = platform::SpawnDetached({.argv = {*exe, "connect", "--headless"},
                                      .output_path = state::LogPath(),
                                      .output_mode = state::kLogFileMode});
  if (!pid) return Fail(Wrap("failed to start daemon", pid.error()));

  if (auto st = state::WritePid(*pid); !st) {
    return Fail(Wrap("failed to write PID file", st.error()));
  }
  std::printf("%s%s\n", std::string(console::kIndent).c_str(),
              console::Green(fmt::format("Daemon started (PID: {})", *pid)).c_str());
  std::fflush(stdout);
  return Ok();
}

}  // namespace orvel::daemon
