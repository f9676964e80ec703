#include "cli/setup.h"

#include <fmt/format.h>
#include <boost/asio/ip/host_name.hpp>

#include <array>
#include <filesystem>

#include "api/client.h"
#include "cli/ssh_client.h"
#include "console/console.h"
#include "core/text.h"
#include "endpoints/endpoints.h"
#include "platform/paths.h"
#include "state/state.h"

namespace orvel::cli {
namespace {

using console::kIndent;

std::string machineName() {
  boost::system::error_code ec;
  std::string name = boost::asio::ip::host_name(ec);
  return ec ? std::string() : name;
}

// Whether a cleaned absolute path is "/" or lies in a system directory.
bool isSystemDir(const std::string& cleaned) {
  if (cleaned.find_first_not_of('/') == std::string::npos) return true;
  const auto end = cleaned.find('/', 1);
  const std::string top = cleaned.substr(1, end == std::string::npos ? end : end - 1);
  static constexpr std::array<std::string_view, 9> kSystem = {"bin",  "boot", "dev", "etc", "proc",
                                                              "sbin", "sys",  "usr", "var"};
  for (std::string_view dir : kSystem) {
    if (top == dir) return true;
  }
  return top.starts_with("lib");
}

// Signs in through the browser when no key is stored; answers the configuration with a key.
Result<state::CliConfig> signIn(std::string_view signed_in_line, std::ostream& out,
                                const SetupOptions& options) {
  auto config = state::LoadCliConfig();
  if (!config) return Fail(config.error());
  if (!config->api_key.empty()) {
    out << kIndent << console::Green(signed_in_line) << "\n";
    return config;
  }
  if (auto st = LoginWithBrowser(*config, out, options.login); !st) return Fail(st.error());
  return state::LoadCliConfig();
}

Result<state::RemoteConfig> registerMachine(const state::CliConfig& config, std::string_view what,
                                            std::ostream& out) {
  const std::string name = machineName();
  out << kIndent << "Registering this " << what << " as " << orvel::Quote(name) << "...\n";
  out.flush();
  auto reg = api::Client(config.api_url, config.api_key).RegisterRemote(name);
  if (!reg) return Fail(Wrap("registration failed", reg.error()));
  state::RemoteConfig remote;
  remote.relay_url = endpoints::DeriveRelayUrl(config.api_url);
  remote.remote_id = reg->id;
  remote.secret = reg->secret;
  return remote;
}

Status saveRemote(const state::RemoteConfig& remote) {
  if (auto st = state::SaveRemoteConfig(remote); !st) {
    return Fail(Wrap("failed to save remote config", st.error()));
  }
  AppendSshConfig();
  return Ok();
}

void welcome(std::ostream& out) {
  out << "\n" << kIndent << console::Bold("Welcome to orvel") << "\n";
}

// Runs the install action; answers whether it succeeded, having printed the warning if not.
bool installService(std::ostream& out, const SetupOptions& options, std::string_view fallback) {
  out << kIndent << console::Bold("Starting background service...") << "\n";
  out.flush();
  Status st = options.install_service ? options.install_service(out)
                                      : Status(Fail(Error("service management is not available")));
  if (st) return true;
  out << kIndent
      << console::Yellow(fmt::format("{} Could not install background service: {}",
                                     console::kWarnMark, st.error().message()))
      << "\n"
      << kIndent << fallback << "\n";
  return false;
}

Status executeOnboard(bool no_browser, std::ostream& out, const SetupOptions& options) {
  welcome(out);
  out << kIndent << "Connecting this computer to your AI workspace...\n\n";
  auto config = signIn(fmt::format("{} Signed in", console::kCheckMark), out, options);
  if (!config) return Fail(config.error());

  auto existing = state::LoadRemoteConfig();
  if (!existing || existing->remote_id.empty()) {
    auto remote = registerMachine(*config, "computer", out);
    if (!remote) return Fail(remote.error());
    remote->workspace = SafeDefaultWorkspace();
    if (auto st = saveRemote(*remote); !st) return st;
    out << kIndent
        << console::Green(fmt::format("{} Computer registered (workspace: {})", console::kCheckMark,
                                      remote->workspace))
        << "\n";
  } else {
    out << kIndent
        << console::Green(fmt::format("{} Computer already registered (workspace: {})",
                                      console::kCheckMark, existing->workspace))
        << "\n";
  }

  if (installService(out, options,
                     console::Faint("You can still connect manually with: orvel connect"))) {
    out << "\n"
        << kIndent
        << console::Green(fmt::format(
               "{} Your computer is connected and running in the background!", console::kCheckMark))
        << "\n";
  }
  if (!no_browser) {
    const std::string dashboard = endpoints::DeriveDashboardUrl(config->api_url);
    out << kIndent << console::Faint(fmt::format("Opening {}...", dashboard)) << "\n";
    out.flush();
    (void)(options.open_url ? options.open_url : OpenInBrowser)(dashboard);
  }
  out << "\n";
  return Ok();
}

}  // namespace

std::string SafeWorkspace(const std::optional<std::string>& cwd,
                          const std::optional<std::string>& home) {
  if (cwd && !cwd->empty() && !isSystemDir(std::filesystem::path(*cwd).lexically_normal().string()))
    return *cwd;
  if (home && !home->empty()) return *home;
  return cwd.value_or("");
}

std::string SafeDefaultWorkspace() {
  auto cwd = platform::WorkingDir();
  auto home = platform::HomeDir();
  return SafeWorkspace(cwd ? std::optional(*cwd) : std::nullopt,
                       home ? std::optional(*home) : std::nullopt);
}

Status Setup(bool no_service, const std::string& workspace, std::ostream& out,
             const SetupOptions& options) {
  welcome(out);
  out << "\n";
  auto config = signIn(fmt::format("{} Already authenticated", console::kCheckMark), out, options);
  if (!config) return Fail(config.error());
  auto remote = registerMachine(*config, "machine", out);
  if (!remote) return Fail(remote.error());
  remote->workspace = workspace.empty() ? SafeDefaultWorkspace() : workspace;
  // The backend has registered the machine by now; a secret we cannot keep is still a failure.
  if (auto st = saveRemote(*remote); !st) return st;

  const std::string id = remote->remote_id.substr(0, 8);
  out << kIndent
      << console::Green(fmt::format("{} Remote registered (ID: {})", console::kCheckMark, id))
      << "\n"
      << kIndent << console::Faint(fmt::format("Workspace: {}", remote->workspace)) << "\n"
      << "\n"
      << kIndent << console::Bold("Connect your AI client (OAuth 2.1):") << "\n"
      << kIndent << "  " << remote->relay_url << "/v1/mcp\n\n"
      << kIndent << console::Faint("Paste this URL into Claude, ChatGPT, or Cursor MCP settings.")
      << "\n"
      << "\n";
  if (no_service) {
    out << kIndent << console::Bold("Next steps") << "\n\n"
        << "    orvel service install   # always-on (recommended)\n"
        << "    orvel connect           # foreground session\n"
        << "    orvel connect --daemon  # background process\n\n";
    return Ok();
  }
  installService(out, options, "Run `orvel connect` to connect manually.");
  out << "\n";
  return Ok();
}

Status Onboard(bool pause, bool no_browser, std::istream& in, std::ostream& out,
               const SetupOptions& options) {
  Status result = executeOnboard(no_browser, out, options);
  if (!result) {
    out << "\n"
        << kIndent
        << console::Red(fmt::format("Setup could not finish: {}", result.error().message()))
        << "\n";
  }
  if (pause) {
    out << "\n" << kIndent << "Press Enter to close this window...";
    out.flush();
    std::string ignored;
    std::getline(in, ignored);
  }
  return result;
}

}  // namespace orvel::cli
