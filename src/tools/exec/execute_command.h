// The tool "execute_command": runs one command text through "/bin/sh -c" in the workspace,
// waits for it within a time limit and answers with its cleaned output.
// Thread safety: Execute may run on many tasks at once; each call has its own child process and
// reads the workspace once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "tools/registry.h"
#include "workspace/workspace.h"

namespace orvel::tools {

// What the command-running tools share: the workspace and the configured block list (empty
// means the default list).
struct ShellConfig {
  std::shared_ptr<workspace::SharedWorkspace> workspace;
  std::vector<std::string> blocklist;
};

inline constexpr std::chrono::seconds kDefaultCommandTimeout{300};
inline constexpr std::chrono::seconds kMaxCommandTimeout{1800};
// Output kept per stream, in bytes as the response encodes them (escaped JSON); a runaway
// command must not exhaust the daemon's memory nor make a response the link cannot carry.
inline constexpr std::size_t kMaxCommandOutput = 32 << 20;
// How long output is still read once the shell has exited; a background job it started may
// hold the output open for much longer and is left running.
inline constexpr std::chrono::seconds kCommandExitGrace{1};

// The time limit for a requested "timeout" in seconds: 0 or less gives the default, larger
// values are lowered to the maximum.
std::chrono::seconds CommandTimeout(std::int64_t requested_seconds);

// The working directory for a "cwd" argument: resolved against the workspace when non-empty
// (failing with "invalid cwd: %w"), else the workspace text exactly as held.
Result<std::string> CommandDir(const ShellConfig& config, const std::string& cwd);

class ExecuteCommandExecutor : public ToolExecutor {
 public:
  explicit ExecuteCommandExecutor(ShellConfig config) : config_(std::move(config)) {}

  // Arguments {"command", "timeout" (seconds), "cwd"}. At the time limit or when ctx ends, the
  // command's whole process group is killed.
  Result<std::string> Execute(const Context& ctx, std::string_view raw_args) override;
  std::string Name() const override { return "execute_command"; }
  std::string RequiredCapability() const override { return "shell"; }

 private:
  const ShellConfig config_;
};

}  // namespace orvel::tools
