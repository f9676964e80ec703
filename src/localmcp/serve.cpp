#include "localmcp/serve.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "capabilities/capabilities.h"
#include "config/config.h"
#include "console/version.h"
#include "core/context.h"
#include "core/executor.h"
#include "daemon/register_tools.h"
#include "localmcp/stdio_server.h"
#include "mcp/catalogue.h"
#include "platform/files.h"
#include "platform/log_file.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "skills/manager.h"
#include "tools/net/tunnel.h"
#include "tools/process/process_manager.h"
#include "workspace/path.h"
#include "workspace/workspace.h"

namespace orvel::localmcp {
namespace {

constexpr int kStderr = 2;

// Settings the daemon would use (block list, size limit), when there are any.
Result<config::Config> loadConfig(const std::shared_ptr<Logger>& log) {
  const auto env = config::ProcessEnvironment();
  auto loaded = config::Load(env);
  if (loaded) return loaded;
  // In environment mode the settings were meant for us; a machine that was never registered
  // simply has none.
  if (config::HasEnvConfig(env)) return Fail(loaded.error());
  log->Debug("no daemon configuration, using defaults", {{"error", loaded.error()}});
  return config::Config{};
}

Result<std::string> chooseWorkspace(const std::string& flag) {
  auto cwd = platform::WorkingDir();
  if (!cwd) return Fail(Wrap("resolve workspace", cwd.error()));
  if (flag.empty()) return *cwd;
  std::string dir = flag;
  if (!workspace::IsAbsPath(dir)) dir = *cwd + "/" + dir;
  auto info = platform::Stat(dir);
  if (!info) return Fail(Wrap("workspace " + flag, info.error()));
  if (!info->IsDir()) return Failf("workspace {}: not a directory", flag);
  if (auto real = platform::RealPath(dir)) return *real;
  return dir;
}

}  // namespace

Status Serve(const ServeFlags& flags) {
  // Standard output carries the protocol; diagnostics go to standard error.
  platform::LimitMemoryArenas();
  std::shared_ptr<Logger> log = platform::DescriptorLogger({kStderr});
  platform::IgnoreBrokenPipe();

  auto cfg = loadConfig(log);
  if (!cfg) return Fail(cfg.error());
  auto workspace = chooseWorkspace(flags.workspace);
  if (!workspace) return Fail(workspace.error());
  cfg->workspace = *workspace;
  daemon::WithholdSecretFromChildren(*cfg);

  const std::vector<std::string> caps = capabilities::Discover();
  Executor executor(Executor::Limits{.max_threads = 64, .max_dedicated = 256});
  auto shared_workspace = std::make_shared<workspace::SharedWorkspace>(cfg->workspace);
  tools::ProcessManager::Options process_options;
  process_options.executor = &executor;
  auto processes = std::make_shared<tools::ProcessManager>(std::move(process_options));
  // Every skill call rescans, so this server needs no watcher.
  auto skill_manager = skills::Manager::New({.log = log, .github_raw_url = cfg->github_raw_url});
  skill_manager->SetWorkspace(cfg->workspace);
  auto registry = std::make_shared<tools::ToolRegistry>();
  // Tunnels need a relay: their tools are registered with the rest but never served here.
  daemon::RegisterTools(
      *registry, daemon::ToolDeps{.workspace = shared_workspace,
                                  .config = &*cfg,
                                  .capabilities = &caps,
                                  .log = log,
                                  .processes = processes,
                                  .tunnels = std::make_shared<tools::TunnelManager>(),
                                  .executor = &executor,
                                  .on_workspace_switched =
                                      [skill_manager](const Context&, const std::string& path) {
                                        skill_manager->SetWorkspace(path);
                                      },
                                  .skills = skill_manager});

  const mcp::Catalogue& catalogue = mcp::Catalogue::Default();
  auto served = SelectTools(flags.tools, registry->ListTools(), catalogue);
  if (!served) return Fail(served.error());

  ServerOptions options;
  options.server_version = std::string(console::Version());
  options.tools = std::move(*served);
  options.instructions =
      "The tools run on this machine, as the user who started the server. Relative paths "
      "resolve against the workspace folder " +
      cfg->workspace + ", but paths are not confined to it.";
  StdioServer server(registry, catalogue, executor, log, std::move(options),
                     [](std::string_view line) {
                       std::fwrite(line.data(), 1, line.size(), stdout);
                       std::fputc('\n', stdout);
                       std::fflush(stdout);
                     });

  const Context root = Context::Background().WithCancel();
  auto signals = platform::StopSignals::Start([root](std::string_view) { root.Cancel(); });
  if (!signals) log->Warn("stop signals are not handled", {{"error", signals.error()}});

  // The reader blocks on standard input, which a stop signal cannot interrupt portably, so it
  // runs on a thread of its own and the main thread waits for it or for the signal.
  const Context finished = Context::Background().WithCancel();
  std::thread reader([&] {
    std::ios::sync_with_stdio(false);
    server.Run(std::cin, root);
    finished.Cancel();
  });
  while (!finished.Done() && !root.Done()) finished.WaitFor(std::chrono::milliseconds(200));
  if (finished.Done()) {
    reader.join();
    return Ok();
  }
  // Stopped by a signal: the running calls end with root; give them a moment to answer, then
  // leave without waiting for input that may never come.
  finished.WaitFor(std::chrono::seconds(5));
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace orvel::localmcp
