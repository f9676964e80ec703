// Probes of the machine: what it can do, the git remote of a directory, and the login shell.
// None of them reports an error: a failed probe means an absent capability or an empty remote.
// Thread safety: free functions without shared state; each may run child processes.
#pragma once

#include "core/context.h"

#include <string>
#include <string_view>
#include <vector>

namespace orvel::capabilities {

// The capability list, in this order: "files", "code-edit", "tunnel", "skills", then "shell"
// (sh on PATH), "grep:native" (rg), "screenshot" (chromium, google-chrome or chrome), "gpu"
// (nvidia-smi exits 0 within 3 s, killed at the limit) and "kernel" (jupyter).
std::vector<std::string> Discover();

// The URL of the remote named origin of the repository at path, or "" (empty path, not a
// repository, no such remote, git missing, failing or still running after 5 s). git is ended
// with its process group at that limit, or when ctx ends.
std::string DetectRemote(std::string_view path, const Context& ctx = Context::Background());

struct ShellCommand {
  std::string program;            // absolute path of the shell
  std::vector<std::string> args;  // makes it a login shell
};

// The user's login shell from the password database, else $SHELL, else /bin/sh, started as a
// login shell.
ShellCommand LoginShellArgs();

}  // namespace orvel::capabilities
