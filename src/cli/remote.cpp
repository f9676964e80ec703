#include "cli/remote.h"

#include <boost/asio/ip/host_name.hpp>

#include <algorithm>
#include <cctype>

#include "api/client.h"
#include "cli/ssh_client.h"
#include "cli/text.h"
#include "console/console.h"
#include "core/text.h"
#include "endpoints/endpoints.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process_alive.h"
#include "state/state.h"

namespace orvel::cli {
namespace {

using console::kIndent;

std::string hostName() {
  boost::system::error_code ec;
  std::string name = boost::asio::ip::host_name(ec);
  return ec ? std::string() : name;
}

// config.json with a key, or the not-signed-in error. A load error is returned as it is.
Result<state::CliConfig> signedIn() {
  auto config = state::LoadCliConfig();
  if (!config) return Fail(config.error());
  if (config->api_key.empty()) return Fail(Error(std::string(kNotAuthenticated)));
  return config;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

std::string statusWord(const std::string& status, std::size_t width = 0) {
  const std::string padded = width ? PadRight(status, width) : status;
  return status == "online" ? console::Green(padded) : console::Faint(padded);
}

}  // namespace

Status RemoteInit(std::ostream& out) {
  auto config = signedIn();
  if (!config) return Fail(config.error());
  const std::string name = hostName();
  out << kIndent << "Registering this machine as " << orvel::Quote(name) << "...\n";
  out.flush();
  auto reg = api::Client(config->api_url, config->api_key).RegisterRemote(name);
  if (!reg) return Fail(Wrap("registration failed", reg.error()));

  state::RemoteConfig remote;
  remote.relay_url = endpoints::DeriveRelayUrl(config->api_url);
  remote.remote_id = reg->id;
  remote.secret = reg->secret;
  remote.workspace = platform::WorkingDir().value_or("");
  if (auto st = state::SaveRemoteConfig(remote); !st) return st;
  AppendSshConfig();

  out << kIndent << console::Green("✓ Remote registered successfully!") << "\n\n"
      << kIndent << console::Cyan("Remote ID:") << " " << remote.remote_id << "\n"
      << kIndent << console::Cyan("Relay URL:") << " " << remote.relay_url << "\n\n";
  return Ok();
}

Status RemoteList(std::ostream& out) {
  auto config = signedIn();
  if (!config) return Fail(config.error());
  auto remotes = api::Client(config->api_url, config->api_key).ListRemotes();
  if (!remotes) return Fail(Wrap("failed to list remotes", remotes.error()));
  if (remotes->empty()) {
    out << "\n"
        << kIndent << console::Faint("No remotes registered. Run: orvel remote init") << "\n\n";
    return Ok();
  }
  // Widths count what is visible; colour codes go around the padded text.
  out << "\n" << kIndent << console::Bold("Remotes") << "\n\n";
  out << kIndent << console::Faint(PadRight("NAME", 20)) << " "
      << console::Faint(PadRight("TYPE", 12)) << " " << console::Faint(PadRight("STATUS", 10))
      << " " << console::Faint("CAPABILITIES") << "\n";
  for (const auto& r : *remotes) {
    out << kIndent << PadRight(r.name, 20) << " " << PadRight(r.type, 12) << " "
        << statusWord(r.status, 10) << " "
        << (r.capabilities.empty() ? std::string("-") : joined(r.capabilities)) << "\n";
  }
  out << "\n";
  return Ok();
}

Status RemoteRefresh(std::ostream& out) {
  auto remote = state::LoadRemoteConfig();
  if (!remote) return Fail(Error(std::string(kNoRemote)));
  auto config = state::LoadCliConfig();
  if (!config || config->api_key.empty()) return Fail(Error(std::string(kNotAuthenticated)));
  auto remotes = api::Client(config->api_url, config->api_key).ListRemotes();
  if (!remotes) return Fail(Wrap("failed to list remotes", remotes.error()));
  auto found = std::find_if(remotes->begin(), remotes->end(),
                            [&](const api::RemoteRecord& r) { return r.id == remote->remote_id; });
  if (found == remotes->end()) {
    out << kIndent
        << console::Yellow(
               fmt::format("⚠ Remote {} no longer exists in the API", ShortId(remote->remote_id)))
        << "\n"
        << kIndent << "Run: orvel remote init\n";
    return Ok();
  }
  remote->relay_url = endpoints::DeriveRelayUrl(config->api_url);
  if (auto st = state::SaveRemoteConfig(*remote); !st) return st;
  AppendSshConfig();
  out << kIndent << console::Green("✓ Config refreshed") << "\n"
      << kIndent << "Remote: " << found->name << " (" << ShortId(found->id) << ")\n"
      << kIndent << "Status: " << found->status << "\n";
  return Ok();
}

Status RemoteUnregister(std::istream& in, std::ostream& out) {
  auto remote = state::LoadRemoteConfig();
  if (!remote) return Fail(Error(std::string(kNoRemote)));
  auto config = state::LoadCliConfig();
  if (!config) return Fail(config.error());

  out << kIndent << "Are you sure you want to unregister this remote? [y/N] ";
  out.flush();
  std::string line;
  bool confirmed = false;
  if (std::getline(in, line)) {
    const auto first = line.find_first_not_of(" \t\r\n\v\f");
    const auto last = line.find_last_not_of(" \t\r\n\v\f");
    std::string word = first == std::string::npos ? "" : line.substr(first, last - first + 1);
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    confirmed = word == "y";
  }
  if (!confirmed) {
    out << kIndent << "Cancelled.\n";
    return Ok();
  }
  auto deleted = api::Client(config->api_url, config->api_key).DeleteRemote(remote->remote_id);
  if (!deleted && deleted.error().kind() != api::kNotFound) {
    return Fail(Wrap("failed to unregister remote", deleted.error()));
  }
  (void)platform::RemoveFile(state::RemoteConfigPath());
  out << kIndent << console::Green("✓ Remote unregistered") << "\n";
  return Ok();
}

Status McpConfig(std::ostream& out) {
  auto config = state::LoadCliConfig();
  if (!config || config->api_key.empty()) return Fail(Error(std::string(kNotAuthenticated)));
  auto remote = state::LoadRemoteConfig();
  if (!remote) return Fail(Error(std::string(kNoRemote)));
  std::string relay = remote->relay_url;
  if (!relay.starts_with("http")) relay = "https://" + relay;
  out << "\n"
      << kIndent << console::Bold("MCP Configuration:") << "\n\n"
      << "  {\n"
      << "    \"mcpServers\": {\n"
      << "      \"orvel\": {\n"
      << "        \"url\": \"" << JsonEscape(endpoints::McpUrl(relay)) << "\",\n"
      << "        \"headers\": {\n"
      << "          \"Authorization\": \"" << JsonEscape("Bearer " + config->api_key) << "\"\n"
      << "        }\n"
      << "      }\n"
      << "    }\n"
      << "  }\n\n";
  return Ok();
}

Status ShowStatus(std::ostream& out, const StatusOptions& options) {
  out << "\n" << kIndent << console::Bold("Local Daemon") << "\n\n";
  auto pid = state::ReadPid();
  bool running = pid && platform::IsProcessRunning(*pid);
  if (running && options.daemon_lock_held) running = options.daemon_lock_held();
  if (running) {
    out << kIndent << console::Green(fmt::format("● Running (PID: {})", *pid)) << "\n";
  } else {
    out << kIndent << console::Red("● Stopped") << "\n";
    if (pid && *pid > 0) state::RemovePid();
  }

  auto remote = state::LoadRemoteConfig();
  auto config = state::LoadCliConfig();
  if (!config || config->api_key.empty()) {
    out << "\n" << kIndent << console::Faint("Not authenticated. Run: orvel auth login") << "\n\n";
    return Ok();
  }
  auto remotes = api::Client(config->api_url, config->api_key).ListRemotes();
  if (!remotes) {
    out << console::Faint(
        fmt::format("\n  Failed to fetch remote status: {}\n\n", remotes.error().message()));
    return Ok();
  }
  const api::RemoteRecord* record = nullptr;
  for (const auto& r : *remotes) {
    if (remote ? r.id == remote->remote_id : true) {
      record = &r;
      break;
    }
  }
  if (record) {
    const std::string seen = record->last_seen_at ? LocalTime(*record->last_seen_at) : "";
    out << "\n"
        << kIndent << console::Bold("Remote Connection") << "\n\n"
        << kIndent << console::Cyan("Name:          ") << record->name << "\n"
        << kIndent << console::Cyan("Status:        ") << statusWord(record->status) << "\n"
        << kIndent << console::Cyan("Type:          ") << record->type << "\n"
        << kIndent << console::Cyan("Capabilities:  ")
        << (record->capabilities.empty() ? console::Faint("none") : joined(record->capabilities))
        << "\n"
        << kIndent << console::Cyan("Last seen:     ")
        << (!record->last_seen_at ? console::Faint("never")
                                  : (seen.empty() ? *record->last_seen_at : seen))
        << "\n";
  } else if (remote) {
    out << console::Yellow("\n  Remote not found in API (may have been deleted)") << "\n";
  } else {
    out << "\n"
        << kIndent << console::Faint("No remote configured. Run: orvel remote init") << "\n";
  }
  out << "\n";
  return Ok();
}

}  // namespace orvel::cli
