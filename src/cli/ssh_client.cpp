#include "cli/ssh_client.h"

#include <fstream>

#include "api/client.h"
#include "cli/remote.h"
#include "cli/text.h"
#include "console/console.h"
#include "platform/daemonize.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "state/state.h"

namespace orvel::cli {

using console::kIndent;

std::string SshConfigBlock(const std::string& program) {
  std::string command;
  for (char c : ShellQuote(program)) {
    command += c;
    if (c == '%') command += '%';
  }
  return "\n# orvel remote SSH\nHost orvel-*\n  ProxyCommand " + command +
         " proxy %h %p\n  ServerAliveInterval 15\n  ServerAliveCountMax 3\n";
}

void AppendSshConfig() {
  auto home = platform::HomeDir();
  if (!home) return;
  const std::string dir = *home + "/.ssh";
  if (!platform::MakeDirs(dir, 0700)) return;
  const std::string path = dir + "/config";
  auto text = platform::ReadFile(path);
  if (!text && !text.error().IsNotFound()) return;
  if (text && text->find("orvel-") != std::string::npos) return;
  // The program running now, wherever it is installed, rather than a fixed path that may not
  // exist.
  auto program = platform::SelfExecutable();
  if (!program) return;
  std::ofstream file(path, std::ios::app | std::ios::binary);
  file << SshConfigBlock(*program);
}

Status SshCommand(const std::string& name, std::ostream& out) {
  auto config = state::LoadCliConfig();
  if (!config || config->api_key.empty()) return Fail(Error(std::string(kNotAuthenticated)));
  auto remotes = api::Client(config->api_url, config->api_key).ListRemotes();
  if (!remotes) return Fail(Wrap("failed to resolve remote", remotes.error()));
  for (const auto& r : *remotes) {
    if (r.name != name) continue;
    out << "\n"
        << kIndent << console::Cyan("Remote:") << " " << r.name << " (" << ShortId(r.id) << ")\n"
        << kIndent << console::Cyan("Status:") << " " << r.status << "\n\n"
        << kIndent << "Connect with:\n\n"
        << console::Green("    ssh orvel-" + r.name) << "\n\n";
    return Ok();
  }
  out << console::Red("Remote not found: " + name) << "\n" << kIndent << "Available remotes:\n";
  for (const auto& r : *remotes) out << "    - " << r.name << "\n";
  return Fail(Error("remote not found"));
}

}  // namespace orvel::cli
