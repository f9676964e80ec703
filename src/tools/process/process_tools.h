// The four background-process tools: process_start, process_list, process_logs, process_stop.
// Thread safety: stateless apart from the shared ProcessManager, which synchronises itself.
#pragma once

#include <memory>

#include "tools/exec/execute_command.h"
#include "tools/process/process_manager.h"
#include "tools/registry.h"

namespace orvel::tools {

// Arguments {"label", "command", "cwd"}; answers "Started process %s (PID %d): %s".
class ProcessStartExecutor : public ToolExecutor {
 public:
  ProcessStartExecutor(std::shared_ptr<ProcessManager> manager, ShellConfig config)
      : manager_(std::move(manager)), config_(std::move(config)) {}
  Result<std::string> Execute(const Context& ctx, std::string_view raw_args) override;
  std::string Name() const override { return "process_start"; }
  std::string RequiredCapability() const override { return "shell"; }

 private:
  const std::shared_ptr<ProcessManager> manager_;
  const ShellConfig config_;
};

// The tools that only need the manager.
class ProcessManagerTool : public ToolExecutor {
 public:
  std::string RequiredCapability() const override { return "shell"; }

 protected:
  explicit ProcessManagerTool(std::shared_ptr<ProcessManager> manager)
      : manager_(std::move(manager)) {}
  const std::shared_ptr<ProcessManager> manager_;
};

// Answers with the JSON array of every record; never reads its arguments.
class ProcessListExecutor : public ProcessManagerTool {
 public:
  explicit ProcessListExecutor(std::shared_ptr<ProcessManager> manager)
      : ProcessManagerTool(std::move(manager)) {}
  Result<std::string> Execute(const Context& ctx, std::string_view raw_args) override;
  std::string Name() const override { return "process_list"; }
};

// Arguments {"id", "tail"}; answers with the kept output (the last "tail" lines when > 0).
class ProcessLogsExecutor : public ProcessManagerTool {
 public:
  explicit ProcessLogsExecutor(std::shared_ptr<ProcessManager> manager)
      : ProcessManagerTool(std::move(manager)) {}
  Result<std::string> Execute(const Context& ctx, std::string_view raw_args) override;
  std::string Name() const override { return "process_logs"; }
};

// Arguments {"id"}; stops the process (forcibly after the grace period) and answers
// "Process %s stopped (exit code: %d)".
class ProcessStopExecutor : public ProcessManagerTool {
 public:
  explicit ProcessStopExecutor(std::shared_ptr<ProcessManager> manager)
      : ProcessManagerTool(std::move(manager)) {}
  Result<std::string> Execute(const Context& ctx, std::string_view raw_args) override;
  std::string Name() const override { return "process_stop"; }
};

}  // namespace orvel::tools
