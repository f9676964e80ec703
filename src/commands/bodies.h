// The bodies of the `orvel` commands: one slot per runnable command, filled by the program
// entry with the functions of the components this build links. The tree (tree.h) only calls
// them; a slot left empty makes its command fail with "not available in this build yet".
// Bodies write to standard output themselves and return their failure, which the parser
// reports; they never print "Error:" themselves.
//
// Thread safety: called once, on the main thread.
#pragma once

#include <functional>
#include <string>

#include "core/result.h"

namespace orvel::commands {

struct ConnectFlags {
  bool daemon = false;    // --daemon: start a detached copy; wins over --headless
  bool headless = false;  // --headless: no console, no log on standard output
};

struct SetupFlags {
  bool no_service = false;  // --no-service
  std::string workspace;    // --workspace, empty when not given
};

struct OnboardFlags {
  bool pause = false;       // --pause
  bool no_browser = false;  // --no-browser
};

struct LoginFlags {
  std::string api_key;  // --api-key, empty when not given
};

struct McpServeFlags {
  std::string workspace;  // --workspace, empty when not given
  std::string tools;      // --tools, empty when not given
};

// A body without flags or arguments.
using PlainBody = std::function<Status()>;

struct Bodies {
  std::function<Status(const ConnectFlags&)> connect;
  std::function<Status(const SetupFlags&)> setup;
  std::function<Status(const OnboardFlags&)> onboard;

  std::function<Status(const LoginFlags&)> auth_login;
  PlainBody auth_logout;
  PlainBody auth_whoami;

  PlainBody remote_init;
  PlainBody remote_list;
  PlainBody remote_refresh;
  PlainBody remote_unregister;

  PlainBody browser;
  PlainBody browser_pair;

  PlainBody service_install;
  PlainBody service_uninstall;
  PlainBody service_start;
  PlainBody service_stop;
  PlainBody service_restart;
  PlainBody service_status;
  PlainBody service_logs;

  std::function<Status(const std::string& remote_name)> ssh;
  std::function<Status(const std::string& host, const std::string& port)> proxy;

  PlainBody mcp_config;
  std::function<Status(const McpServeFlags&)> mcp_serve;
  PlainBody status;
  PlainBody update;
};

}  // namespace orvel::commands
