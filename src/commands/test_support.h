// Test support: a table of command bodies that records which body ran and what it was given,
// so that tests see commands reach their own slot without doing the commands' real work.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "commands/bodies.h"

namespace orvel::commands {

// The slots without flags or arguments and the command line that runs each; the recording
// bodies write that line.
inline constexpr std::pair<PlainBody Bodies::*, std::string_view> kPlainSlots[] = {
    {&Bodies::auth_logout, "auth logout"},
    {&Bodies::auth_whoami, "auth whoami"},
    {&Bodies::remote_init, "remote init"},
    {&Bodies::remote_list, "remote list"},
    {&Bodies::remote_refresh, "remote refresh"},
    {&Bodies::remote_unregister, "remote unregister"},
    {&Bodies::browser, "browser"},
    {&Bodies::browser_pair, "browser pair"},
    {&Bodies::service_install, "service install"},
    {&Bodies::service_uninstall, "service uninstall"},
    {&Bodies::service_start, "service start"},
    {&Bodies::service_stop, "service stop"},
    {&Bodies::service_restart, "service restart"},
    {&Bodies::service_status, "service status"},
    {&Bodies::service_logs, "service logs"},
    {&Bodies::mcp_config, "mcp config"},
    {&Bodies::status, "status"},
    {&Bodies::update, "update"},
};

// Every slot filled with a body that writes what it received into *seen and succeeds.
inline Bodies RecordingBodies(std::string* seen) {
  auto record = [seen](std::string text) {
    *seen = std::move(text);
    return Ok();
  };
  Bodies bodies;
  for (const auto& [slot, line] : kPlainSlots) {
    bodies.*slot = [record, line] { return record(std::string(line)); };
  }
  bodies.connect = [record](const ConnectFlags& f) {
    return record(fmt::format("connect daemon={} headless={}", f.daemon, f.headless));
  };
  bodies.setup = [record](const SetupFlags& f) {
    return record(fmt::format("setup no-service={} workspace={}", f.no_service, f.workspace));
  };
  bodies.onboard = [record](const OnboardFlags& f) {
    return record(fmt::format("onboard pause={} no-browser={}", f.pause, f.no_browser));
  };
  bodies.auth_login = [record](const LoginFlags& f) {
    return record(fmt::format("auth login api-key={}", f.api_key));
  };
  bodies.mcp_serve = [record](const McpServeFlags& f) {
    return record(fmt::format("mcp serve workspace={} tools={}", f.workspace, f.tools));
  };
  bodies.ssh = [record](const std::string& remote) { return record("ssh " + remote); };
  bodies.proxy = [record](const std::string& host, const std::string& port) {
    return record("proxy " + host + " " + port);
  };
  return bodies;
}

}  // namespace orvel::commands
