#include "tools/process/process_tools.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/strip.h"
#include "workspace/blocklist.h"

namespace orvel::tools {
namespace {

// Decodes the string members `keys` of a tool's arguments ("parse args: %w").
Status readStrings(std::string_view raw_args, std::string_view type_name,
                   std::initializer_list<std::pair<std::string_view, std::string*>> keys,
                   int* tail = nullptr) {
  auto args = ParseArgs(raw_args, type_name);
  if (!args) return Fail(Wrap("parse args", args.error()));
  const json::FieldReader reader(*args);
  for (const auto& [key, out] : keys) {
    if (auto st = reader.String(key, *out); !st) return Fail(Wrap("parse args", st.error()));
  }
  if (tail != nullptr) {
    if (auto st = reader.Int("tail", *tail); !st) return Fail(Wrap("parse args", st.error()));
  }
  return Ok();
}

}  // namespace

Result<std::string> ProcessStartExecutor::Execute(const Context&, std::string_view raw_args) {
  std::string label, command, cwd;
  if (auto st = readStrings(raw_args, "ProcessStartArgs",
                            {{"label", &label}, {"command", &command}, {"cwd", &cwd}});
      !st) {
    return Fail(st.error());
  }
  if (command.empty()) return Failf("command is required");
  if (workspace::IsBlocklisted(command, config_.blocklist)) return Failf("command is blocklisted");
  auto dir = CommandDir(config_, cwd);
  if (!dir) return Fail(dir.error());
  auto id = manager_->Start(label, command, *dir);
  if (!id) return Fail(id.error());
  auto info = manager_->Get(*id);
  if (!info) return Failf("process {} started but not found in registry", *id);
  return TextResult(fmt::format("Started process {} (PID {}): {}", *id, info->pid, command));
}

Result<std::string> ProcessListExecutor::Execute(const Context&, std::string_view) {
  std::string out = "[";
  bool first = true;
  for (const ProcessInfo& info : manager_->List()) {
    if (!first) out += ',';
    first = false;
    AppendProcessInfoJson(out, info);
  }
  out += ']';
  return TextResult(out);
}

Result<std::string> ProcessLogsExecutor::Execute(const Context&, std::string_view raw_args) {
  std::string id;
  int tail = 0;
  if (auto st = readStrings(raw_args, "ProcessLogsArgs", {{"id", &id}}, &tail); !st) {
    return Fail(st.error());
  }
  if (id.empty()) return Failf("process id is required");
  auto logs = manager_->Logs(id, tail);
  if (!logs) return Fail(logs.error());
  return TextResult(StripBinaryBytes(*logs));
}

Result<std::string> ProcessStopExecutor::Execute(const Context&, std::string_view raw_args) {
  std::string id;
  if (auto st = readStrings(raw_args, "ProcessStopArgs", {{"id", &id}}); !st) {
    return Fail(st.error());
  }
  if (id.empty()) return Failf("process id is required");
  if (auto st = manager_->Stop(id); !st) return Fail(st.error());
  if (auto info = manager_->Get(id)) {
    return TextResult(fmt::format("Process {} stopped (exit code: {})", id, info->exit_code));
  }
  return TextResult(fmt::format("Process {} stopped", id));
}

}  // namespace orvel::tools
