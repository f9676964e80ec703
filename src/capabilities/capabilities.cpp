#include "capabilities/capabilities.h"

#include <optional>

#include "core/context.h"
#include "platform/exec_lookup.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace orvel::capabilities {
namespace {

constexpr auto kGpuProbeLimit = std::chrono::seconds(3);
// git answers from local files in milliseconds; one that takes longer is stuck (a FIFO or a
// dead network mount in the repository) and must not hold up set_workspace or the start.
constexpr auto kGitProbeLimit = std::chrono::seconds(5);

template <typename Names>
bool anyOnPathOf(const Names& names) {
  for (const auto& name : names) {
    if (platform::LookPath(name)) return true;
  }
  return false;
}

bool anyOnPath(std::initializer_list<const char*> names) { return anyOnPathOf(names); }

// Runs a probe found on PATH (never in the current directory) with stdin from /dev/null, in a
// session of its own; at the limit its whole process group is killed.
std::optional<platform::RunResult> runProbe(std::vector<std::string> argv,
                                            std::optional<std::chrono::seconds> limit,
                                            const Context& ctx = Context::Background()) {
  auto program = platform::LookPath(argv[0]);
  if (!program) return std::nullopt;
  argv[0] = *program;
  platform::ProcessOptions options;
  options.argv = std::move(argv);
  platform::RunOptions run;
  if (limit) run.timeout = *limit;
  auto result = platform::Run(options, ctx, run);
  if (!result || result->interrupted || !result->status.Success()) return std::nullopt;
  return std::move(*result);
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
  if (anyOnPathOf(platform::CommandShellNames())) caps.emplace_back("shell");
  if (anyOnPath({"rg"})) caps.emplace_back("grep:native");
  if (anyOnPath({"chromium", "google-chrome", "chrome"})) caps.emplace_back("screenshot");
  if (runProbe({"nvidia-smi"}, kGpuProbeLimit)) caps.emplace_back("gpu");
  if (anyOnPath({"jupyter"})) caps.emplace_back("kernel");
  return caps;
}

std::string DetectRemote(std::string_view path, const Context& ctx) {
  if (path.empty()) return "";
  auto out = runProbe({"git", "-C", std::string(path), "remote", "get-url", "origin"},
                      kGitProbeLimit, ctx);
  if (!out) return "";
  return std::string(trimSpace(out->out));
}

ShellCommand LoginShellArgs() { return {.program = platform::LoginShell(), .args = {"-l"}}; }

}  // namespace orvel::capabilities
