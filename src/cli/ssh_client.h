// The SSH client side: the block in ~/.ssh/config that sends "orvel-*" hosts through
// `orvel proxy`, the `orvel ssh` command, and `orvel proxy` itself (proxy.cpp).
// Thread safety: each function runs on the calling thread; RunProxy starts and owns its own.
#pragma once

#include <chrono>
#include <ostream>
#include <string>

#include "core/result.h"

namespace orvel::cli {

using namespace std::chrono_literals;

// The configuration block naming `program` as the proxy command: quoted for sh when needed and
// with "%" doubled, since ssh expands %-tokens in ProxyCommand before the shell sees it.
std::string SshConfigBlock(const std::string& program);

// Makes sure ~/.ssh/config sends "orvel-*" hosts through this program: appends the block
// unless the file already mentions "orvel-". Every failure is silent.
void AppendSshConfig();

// `orvel ssh <remote-name>`: shows how to reach the named remote.
Status SshCommand(const std::string& name, std::ostream& out);

struct ProxyOptions {
  std::chrono::milliseconds ping_interval = 15s;
  std::chrono::milliseconds ping_write_timeout = 5s;
  std::chrono::milliseconds pong_deadline = 60s;  // after each pong
  std::chrono::milliseconds handshake_timeout = 45s;
  int in_fd = 0;  // the SSH client's stream
  int out_fd = 1;
};

// `orvel proxy <host> <port>`: carries in_fd/out_fd over the relay's SSH WebSocket of the
// remote named by host (without its "orvel-" prefix) until either side ends.
Status RunProxy(const std::string& host, const std::string& port, const ProxyOptions& options = {});

}  // namespace orvel::cli
