#include "tools/process/process_manager.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <algorithm>

#include "core/json.h"
#include "core/logger.h"
#include "core/text.h"
#include "platform/process.h"
#include "platform/signals.h"

namespace orvel::tools {

using namespace std::chrono_literals;

namespace {
// How often a waiter whose process has closed its output checks whether the manager is being
// destroyed: the bound on how long the destructor waits for it.
constexpr auto kWaitSlice = 100ms;
}  // namespace

struct ProcessManager::ManagedProcess {
  explicit ManagedProcess(std::size_t buffer_size) : output(buffer_size) {}

  std::string id;
  std::string label;
  std::string command;
  std::string cwd;
  int pid = 0;
  SystemTime started_at;
  RingBuffer output;

  // Set by the manager's destructor: the waiter leaves the process running, unreaped, within
  // one wait slice.
  std::atomic<bool> abandoned{false};

  std::mutex mu;
  std::condition_variable done_cv;
  // Null once the process has been reaped: dropping it closes its descriptors (wake-up pipe,
  // pidfd) while the record and its output stay. Users take a copy under mu.
  std::shared_ptr<platform::Process> process;      // guarded by mu
  std::chrono::steady_clock::time_point ended_at;  // guarded by mu; set with exited
  int exit_code = 0;                               // guarded by mu
  bool exited = false;                             // guarded by mu
  bool done = false;          // guarded by mu; set once, by the waiter, after exited
  bool waiter_ended = false;  // guarded by mu; the waiter no longer touches the record's process

  std::shared_ptr<platform::Process> Proc() {
    std::lock_guard lock(mu);
    return process;
  }
  ProcessInfo Info() {
    std::lock_guard lock(mu);
    return {id, label, command, cwd, pid, !exited, exit_code, started_at};
  }
  bool WaitDone(std::optional<std::chrono::steady_clock::duration> limit) {
    std::unique_lock lock(mu);
    if (!limit) {
      done_cv.wait(lock, [&] { return done; });
      return true;
    }
    return done_cv.wait_for(lock, *limit, [&] { return done; });
  }
  void EndWaiter() {
    std::lock_guard lock(mu);
    waiter_ended = true;
    done_cv.notify_all();
  }
  void WaitWaiterEnded() {
    std::unique_lock lock(mu);
    done_cv.wait(lock, [&] { return waiter_ended; });
  }
};

void AppendProcessInfoJson(std::string& out, const ProcessInfo& info) {
  out += R"({"id":)";
  json::AppendString(out, info.id);
  out += R"(,"label":)";
  json::AppendString(out, info.label);
  out += R"(,"command":)";
  json::AppendString(out, info.command);
  out += R"(,"cwd":)";
  json::AppendString(out, info.cwd);
  out += R"(,"pid":)" + std::to_string(info.pid);
  out += info.running ? R"(,"running":true)" : R"(,"running":false)";
  out += R"(,"exitCode":)" + std::to_string(info.exit_code);
  out += R"(,"startedAt":)";
  json::AppendString(out, FormatRfc3339(info.started_at));
  out += '}';
}

ProcessManager::ProcessManager() : ProcessManager(Options()) {}

ProcessManager::ProcessManager(Options options) : options_(std::move(options)) {
  if (options_.executor) {
    executor_ = options_.executor;
  } else {
    own_executor_ = std::make_unique<Executor>();
    executor_ = own_executor_.get();
  }
}

ProcessManager::~ProcessManager() {
  std::map<std::string, std::shared_ptr<ManagedProcess>, std::less<>> records;
  {
    std::unique_lock lock(mu_);
    records.swap(processes_);
  }
  // Awaited without mu_: Interrupt ends a waiter's reading at once, and a waiter waiting for
  // its process sees `abandoned` within one wait slice.
  for (auto& [id, record] : records) {
    record->abandoned = true;
    if (auto proc = record->Proc()) proc->Interrupt();
  }
  for (auto& [id, record] : records) record->WaitWaiterEnded();
}

Result<std::string> ProcessManager::Start(std::string_view label, std::string_view command,
                                          std::string_view cwd) {
  std::string id;
  {
    std::unique_lock lock(mu_);
    id = "p" + std::to_string(++counter_);
  }
  platform::ProcessOptions popts;
  popts.argv = platform::ShellArgv(command);
  popts.dir = std::string(cwd);
  popts.output = platform::OutputMode::kMerged;
  auto started = platform::Process::Start(popts);
  if (!started) return Fail(Wrap("start process", started.error()));

  auto record = std::make_shared<ManagedProcess>(options_.buffer_size);
  record->id = id;
  record->label = std::string(label);
  record->command = std::string(command);
  record->cwd = std::string(cwd);
  record->pid = (*started)->Pid();
  record->started_at = options_.now();
  record->process = *started;
  std::unique_lock lock(mu_);
  dropEndedLocked(options_.max_ended);
  // The waiter reads and waits for the process's whole life, so it gets a thread of its own
  // rather than hold a pool thread. Started under the lock so that Cleanup and the destructor
  // always find its record.
  if (auto st = executor_->StartThread([record] {
        WaitProcess(record);
        record->EndWaiter();
      });
      !st) {
    // Nobody would read its output or reap it: take the process back down.
    (void)(*started)->Kill();
    (*started)->Wait();
    return Fail(Wrap("start process", st.error()));
  }
  processes_[id] = record;
  return id;
}

void ProcessManager::WaitProcess(const std::shared_ptr<ManagedProcess>& record) {
  std::shared_ptr<platform::Process> held = record->Proc();
  platform::Process& proc = *held;
  const bool complete =
      proc.ReadOutput([&](platform::Stream, std::string_view data) { record->output.Write(data); });
  if (!complete && record->abandoned) return;
  // Either every holder of the pipe has closed it, or Stop gave up on output held open by a
  // process outside the group after killing the group. A process may close its output and run
  // on (a command redirected to a file), so wait in slices and leave it running, unreaped,
  // once the manager is going away.
  platform::ExitStatus status;
  for (;;) {
    if (auto ended = proc.WaitFor(kWaitSlice)) {
      status = *ended;
      break;
    }
    if (record->abandoned) return;
  }
  // Reaped: let go of the descriptors now rather than when the record is forgotten, which may
  // be long after (hundreds of short processes would otherwise use up the daemon's limit).
  // A Stop holding a copy closes them when it returns.
  {
    std::lock_guard lock(record->mu);
    record->process.reset();
  }
  held.reset();
  {
    std::lock_guard lock(record->mu);
    record->exited = true;
    record->ended_at = std::chrono::steady_clock::now();
    if (!status.Success()) record->exit_code = status.code;
    record->done = true;
  }
  record->done_cv.notify_all();
}

std::shared_ptr<ProcessManager::ManagedProcess> ProcessManager::find(std::string_view id) {
  std::shared_lock lock(mu_);
  auto it = processes_.find(id);
  return it == processes_.end() ? nullptr : it->second;
}

std::vector<ProcessInfo> ProcessManager::List() {
  Cleanup();
  std::shared_lock lock(mu_);
  std::vector<ProcessInfo> out;
  out.reserve(processes_.size());
  for (const auto& [id, record] : processes_) out.push_back(record->Info());
  return out;
}

void ProcessManager::LogLeftRunning(Logger& log) {
  std::vector<ProcessInfo> running;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, record] : processes_) {
      if (auto info = record->Info(); info.running) running.push_back(std::move(info));
    }
  }
  // "p2" before "p10": the ids count up from p1.
  std::ranges::sort(running, [](const ProcessInfo& a, const ProcessInfo& b) {
    return std::pair(a.id.size(), a.id) < std::pair(b.id.size(), b.id);
  });
  for (const auto& info : running) {
    log.Info("process left running",
             {{"id", info.id}, {"pid", info.pid}, {"command", info.command}});
  }
}

Result<std::string> ProcessManager::Logs(std::string_view id, int tail) {
  auto record = find(id);
  if (!record) return Failf("process {} not found", Quote(id));
  return tail > 0 ? record->output.Tail(tail) : record->output.String();
}

void ProcessManager::TermProcess(platform::Process& process) {
  if (!process.Terminate()) KillProcess(process);
}

void ProcessManager::KillProcess(platform::Process& process) {
  if (!process.Kill()) (void)process.SignalLeader(platform::kSignalKill);
}

Status ProcessManager::Stop(std::string_view id) {
  auto record = find(id);
  if (!record) return Failf("process {} not found", Quote(id));
  std::shared_ptr<platform::Process> proc;
  {
    std::lock_guard lock(record->mu);
    if (record->exited) return Ok();
    proc = record->process;
  }
  if (!proc) {  // reaped a moment ago; the record is about to say so
    record->WaitDone(std::nullopt);
    return Ok();
  }
  TermProcess(*proc);
  if (record->WaitDone(options_.stop_grace)) return Ok();
  KillProcess(*proc);
  // The group is dead now; only a process that left it can still hold the output pipe open.
  // Stop waiting for that output rather than for a process we cannot signal.
  if (!record->WaitDone(options_.stop_grace)) proc->Interrupt();
  record->WaitDone(std::nullopt);
  return Ok();
}

void ProcessManager::dropEndedLocked(std::size_t keep) {
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> ended;
  for (const auto& [id, record] : processes_) {
    std::lock_guard record_lock(record->mu);
    if (record->exited) ended.emplace_back(record->ended_at, id);
  }
  if (ended.size() <= keep) return;
  std::ranges::sort(ended);
  for (std::size_t i = 0; i < ended.size() - keep; ++i) {
    auto it = processes_.find(ended[i].second);
    it->second->WaitWaiterEnded();  // it has nothing left to do but return
    processes_.erase(it);
  }
}

int ProcessManager::Cleanup() {
  std::unique_lock lock(mu_);
  const SystemTime cutoff = options_.now() - 30min;
  int removed = 0;
  for (auto it = processes_.begin(); it != processes_.end();) {
    ManagedProcess& record = *it->second;
    bool exited;
    {
      std::lock_guard record_lock(record.mu);
      exited = record.exited;
    }
    if (exited && record.started_at < cutoff) {
      // The waiter has nothing left to do but return.
      record.WaitWaiterEnded();
      it = processes_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  const std::size_t before = processes_.size();
  dropEndedLocked(options_.max_ended);
  return removed + static_cast<int>(before - processes_.size());
}

std::optional<ProcessInfo> ProcessManager::Get(std::string_view id) {
  auto record = find(id);
  if (!record) return std::nullopt;
  return record->Info();
}

}  // namespace orvel::tools
