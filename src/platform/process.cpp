// The parts of process.h that are the same on every system: the environment children get, exit
// status texts, and Run on top of the Process operations.
#include "platform/process.h"

#include <algorithm>

#include "platform/process_internal.h"

namespace orvel::platform {
namespace {

std::mutex& withheldMu() {
  static std::mutex mu;
  return mu;
}

std::vector<std::string>& withheldNames() {
  static std::vector<std::string> names;  // guarded by withheldMu()
  return names;
}

// Signal numbers as Linux numbers them (kSignalKill and friends are these on every system) and
// the texts Go prints for them, so "signal: killed" reads the same in every log and answer
// whatever libc's own descriptions say.
constexpr std::string_view kSignalNames[] = {
    "",
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

}  // namespace

void WithholdFromChildren(std::string name) {
  std::lock_guard lock(withheldMu());
  withheldNames().push_back(std::move(name));
}

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& overrides) {
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> withheld;
  {
    std::lock_guard lock(withheldMu());
    withheld = withheldNames();
  }
  std::vector<std::string> out;
  for (std::string& entry : internal::OwnEnvironment()) {
    const std::string_view name = nameOf(entry);
    auto same = [&](std::string_view other) { return internal::SameEnvName(other, name); };
    const bool dropped =
        std::ranges::any_of(overrides, [&](const auto& o) { return same(nameOf(o)); }) ||
        std::ranges::any_of(withheld, same);
    if (!dropped) out.push_back(std::move(entry));
  }
  out.insert(out.end(), overrides.begin(), overrides.end());
  return out;
}

std::string SignalName(int sig) {
  if (sig > 0 && static_cast<std::size_t>(sig) < std::size(kSignalNames)) {
    return std::string(kSignalNames[sig]);
  }
  return "signal " + std::to_string(sig);
}

std::string ExitStatus::ToString() const {
  if (signal == 0) return "exit status " + std::to_string(code);
  std::string text = "signal: " + SignalName(signal);
  if (core_dumped) text += " (core dumped)";
  return text;
}

Result<RunResult> Run(const ProcessOptions& options, const Context& ctx,
                      const RunOptions& run_options) {
  if (ctx.Done()) return Fail(ctx.Err());  // a call that is already over starts nothing
  ProcessOptions tracked = options;
  tracked.subreaper = true;
  auto started = Process::Start(tracked);
  if (!started) return Fail(started.error());
  std::shared_ptr<Process> proc = *started;

  std::optional<Process::Clock::time_point> deadline = ctx.Deadline();
  if (run_options.timeout) {
    const auto limit = Process::Clock::now() + *run_options.timeout;
    if (!deadline || limit < *deadline) deadline = limit;
  }

  RunResult result;
  const OutputSink sink = [&](Stream stream, std::string_view data) {
    if (stream == Stream::kStdout && run_options.on_stdout) {
      run_options.on_stdout(data);
      return;
    }
    std::string& buf = stream == Stream::kStdout ? result.out : result.err;
    bool& truncated = stream == Stream::kStdout ? result.out_truncated : result.err_truncated;
    const std::size_t room = run_options.max_output - std::min(run_options.max_output, buf.size());
    if (data.size() > room) {
      truncated = true;
      data = data.substr(0, room);
    }
    buf.append(data);
  };

  // The callback holds its own reference: it may still run after this function returned.
  const auto cancel_id = ctx.OnCancel([proc] { proc->Interrupt(); });
  bool complete = false;
  if (run_options.exit_grace) {
    // Read in short slices so that the child's exit is noticed while a process it left behind
    // still holds the pipes open.
    constexpr auto kSlice = std::chrono::milliseconds(100);
    std::optional<Process::Clock::time_point> grace_end;
    for (;;) {
      auto until = Process::Clock::now() + kSlice;
      if (deadline && *deadline < until) until = *deadline;
      if (grace_end && *grace_end < until) until = *grace_end;
      complete = proc->ReadOutput(sink, until);
      if (complete || ctx.Done()) break;
      const auto now = Process::Clock::now();
      const bool past_deadline = deadline && now >= *deadline;
      if (grace_end && (now >= *grace_end || past_deadline)) {
        proc->DrainAvailable(sink);
        result.output_left_open = true;
        result.status = proc->Wait();  // it has exited: this only collects the status
        ctx.RemoveCallback(cancel_id);
        return result;
      }
      if (past_deadline) break;
      if (!grace_end && proc->TryWait()) grace_end = now + *run_options.exit_grace;
    }
  } else {
    complete = proc->ReadOutput(sink, deadline);
  }
  if (complete) {
    // The pipes can close before the child ends (it closed them itself): wait for it, still
    // within the limit.
    while (!proc->WaitFor(std::chrono::milliseconds(50))) {
      if (ctx.Done() || (deadline && Process::Clock::now() >= *deadline)) {
        complete = false;
        break;
      }
    }
  }
  ctx.RemoveCallback(cancel_id);
  if (!complete) {
    result.interrupted = true;
    (void)proc->KillTree();
    proc->DrainAvailable(sink);
  }
  result.status = proc->Wait();
  return result;
}

}  // namespace orvel::platform
