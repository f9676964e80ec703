#include "capabilities/capabilities.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "capabilities/child.h"

namespace orvel::capabilities {
namespace {

constexpr auto kGpuProbeLimit = std::chrono::seconds(3);

bool anyOnPath(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (!FindOnPath(name).empty()) return true;
  }
  return false;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

}  // namespace

std::vector<std::string> Discover() {
  std::vector<std::string> caps = {"files", "code-edit", "tunnel", "skills"};
  if (anyOnPath({"sh"})) caps.emplace_back("shell");
  if (anyOnPath({"rg"})) caps.emplace_back("grep:native");
  if (anyOnPath({"chromium", "google-chrome", "chrome"})) caps.emplace_back("screenshot");
  if (RunChild({"nvidia-smi"}, false, kGpuProbeLimit).succeeded) caps.emplace_back("gpu");
  if (anyOnPath({"jupyter"})) caps.emplace_back("kernel");
  return caps;
}

std::string DetectRemote(std::string_view path) {
  if (path.empty()) return "";
  const ChildOutcome out =
      RunChild({"git", "-C", std::string(path), "remote", "get-url", "origin"}, true);
  if (!out.succeeded) return "";
  return std::string(trimSpace(out.output));
}

ShellCommand LoginShellArgs() {
  ShellCommand cmd;
  std::vector<char> buf(16384);
  passwd pw;
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_shell != nullptr && found->pw_shell[0] == '/') {
    cmd.program = found->pw_shell;
  } else if (const char* shell = std::getenv("SHELL"); shell != nullptr && shell[0] == '/') {
    cmd.program = shell;
  } else {
    cmd.program = "/bin/sh";
  }
  cmd.args = {"-l"};
  return cmd;
}

}  // namespace orvel::capabilities
