// Child processes: start a program in its own process group with its output on pipes, read the
// output without blocking, wait with a time limit and signal the whole group.
//
// Every child starts in a new session (so in a new process group whose id is its pid, and
// without a controlling terminal), with standard input from /dev/null unless a pipe is asked
// for, with default signal dispositions and an empty signal mask, and with no file descriptor
// of ours except its standard streams. Pipe ends held by us are non-blocking.
// Thread safety: Process methods may be called from any thread; ReadOutput and DrainAvailable
// must not run on two threads at once. Wait/WaitFor/TryWait may race each other safely: the
// child is reaped exactly once and its status kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"

namespace orvel::platform {

enum class OutputMode {
  kSeparate,  // standard output and standard error on two pipes
  kMerged,    // both on one pipe, interleaved in the order the child writes them
};

enum class StdinMode {
  kNull,  // /dev/null
  kPipe,  // a pipe whose write end is StdinFd()
};

struct ProcessOptions {
  // Requires: non-empty. argv[0] without a "/" is looked up on PATH.
  std::vector<std::string> argv;
  // Working directory; empty keeps the caller's current directory.
  std::string dir;
  // "NAME=value" entries set on top of the inherited environment.
  std::vector<std::string> env;
  OutputMode output = OutputMode::kSeparate;
  StdinMode stdin_mode = StdinMode::kNull;
  // The child becomes a child subreaper: whatever it starts and abandons is handed to it
  // rather than to init, so that KillTree still finds it. Run sets it.
  bool subreaper = false;
};

// Keeps the variable `name` out of the environment of every child started from now on (by
// Process::Start and the pseudo-terminal start): the daemon's credentials stay its own.
// Never undone; any thread.
void WithholdFromChildren(std::string name);

// The environment a child gets: ours without the withheld variables, then `overrides`
// ("NAME=value", replacing an inherited variable of that name) added.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& overrides);

// {"/bin/sh", "-c", text}: how command texts are run.
std::vector<std::string> ShellArgv(std::string_view text);

// How a child ended. The one place where wait statuses become numbers and texts: every
// caller that waits for a child (commands, pseudo-terminal shells, SSH sessions) goes through
// Process, so the texts are the same everywhere.
struct ExitStatus {
  int code = 0;    // exit code; -1 when a signal ended it
  int signal = 0;  // the signal that ended it, 0 when it exited by itself
  bool core_dumped = false;
  bool Success() const { return code == 0 && signal == 0; }
  // "exit status 3", "signal: killed" or "signal: segmentation fault (core dumped)".
  std::string ToString() const;
};

// The lower-case name of a signal as the Go runtime prints it ("killed", "terminated",
// "hangup", "broken pipe"); "signal N" for a number without a name. Fixed texts, so safe on
// any thread, unlike strsignal.
std::string SignalName(int sig);

enum class Stream { kStdout, kStderr };

// Receives output as it arrives. In kMerged mode everything is reported as kStdout.
using OutputSink = std::function<void(Stream, std::string_view)>;

class Process {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the child. Failures read "chdir DIR: <text>" when the working directory is not
  // usable, otherwise "fork/exec PROGRAM: <text>".
  static Result<std::shared_ptr<Process>> Start(const ProcessOptions& options);
  // Takes over waiting for and signalling a child of ours started by other means (the
  // pseudo-terminal start). It has no pipes. Requires: pid is our child, not yet reaped.
  static std::shared_ptr<Process> Adopt(int pid);

  // Closes our pipe ends. Neither signals nor waits: a child still running keeps running.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The child's pid, also its process group id.
  int Pid() const { return pid_; }

  // Our pipe ends (non-blocking), -1 when absent or closed. Owned by the Process. Writing to
  // StdinFd after the child closed its end raises SIGPIPE unless the caller ignores it.
  int StdinFd() const { return stdin_fd_; }
  int StdoutFd() const { return stdout_fd_; }
  int StderrFd() const { return stderr_fd_; }
  void CloseStdin();
  // Becomes readable once the child has ended, for callers that wait in their own poll loop;
  // -1 when the kernel offers no such descriptor (then poll TryWait). Owned by the Process.
  int WaitFd() const { return pidfd_; }

  // Copies output to sink until every output pipe has reached end of file (returns true), or
  // until the deadline passes or Interrupt() is called (returns false; nothing is lost: the
  // pipes stay open for a later call). Read errors other than EAGAIN/EINTR count as the end
  // of that pipe.
  bool ReadOutput(const OutputSink& sink, std::optional<Clock::time_point> deadline = {});
  // Copies whatever is already in the pipes without waiting; ignores Interrupt().
  void DrainAvailable(const OutputSink& sink);
  // Makes a ReadOutput on another thread return false soon, and every later one at once.
  void Interrupt();

  // Sends sig to the child's process group. Fails with "signal process group PID: <text>"
  // (for example when the group no longer exists).
  Status SignalGroup(int sig);
  // Sends sig to the child alone; fails with "process already finished" once it has been
  // reaped (its pid may then belong to someone else).
  Status SignalLeader(int sig);
  // SIGTERM to the group: the polite stop.
  Status Terminate();
  // SIGKILL to the group: the forced stop.
  Status Kill();
  // SIGKILL to the group and to every process below the child in the process tree, those
  // that left the group (setsid) included: what a time limit must end. Descendants are found
  // only while the child has not been reaped; a subreaper child keeps the orphans among them.
  Status KillTree();

  // Waits for the child to end and reaps it; later calls give the same status.
  ExitStatus Wait();
  // Like Wait, but gives up after d (nullopt).
  std::optional<ExitStatus> WaitFor(Clock::duration d);
  // The status if the child has ended, without waiting.
  std::optional<ExitStatus> TryWait();

 private:
  Process() = default;
  std::optional<ExitStatus> ReapLocked(bool block);

  int pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  int pidfd_ = -1;         // readable once the child has ended; -1 when the kernel lacks pidfds
  int wake_read_fd_ = -1;  // self-pipe for Interrupt
  int wake_write_fd_ = -1;
  std::mutex wait_mu_;
  std::optional<ExitStatus> status_;  // guarded by wait_mu_; set once the child is reaped
  // Windows only: the child's process handle, the job object holding its whole tree, and the
  // event Interrupt sets.
  void* process_handle_ = nullptr;
  void* job_handle_ = nullptr;
  void* interrupt_event_ = nullptr;
};

struct RunOptions {
  // Ends the child at this time limit (besides the context's own deadline and cancellation).
  std::optional<std::chrono::steady_clock::duration> timeout;
  // Bytes kept per stream; the rest is read and dropped so the child never blocks.
  std::size_t max_output = 32 << 20;
  // When set: once the child itself has exited, output is read for at most this long more, then
  // the call returns with what it has and leaves whatever still holds the pipes running (a
  // shell's background job). Without it the call waits for the pipes until the time limit.
  std::optional<std::chrono::steady_clock::duration> exit_grace;
  // When set: standard output goes here, piece by piece as it arrives (on the calling thread,
  // in order, split anywhere), instead of into RunResult::out; max_output then bounds standard
  // error alone. Lets a caller decode a long output while the child still writes it.
  std::function<void(std::string_view)> on_stdout;
};

struct RunResult {
  std::string out;  // with OutputMode::kMerged: everything; empty with on_stdout
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
  ExitStatus status;
  // The time limit passed or the context ended before the output was complete; the whole
  // process group was then killed with SIGKILL.
  bool interrupted = false;
  // The child exited but something it started still held the output open when exit_grace
  // ended; that was left running and its later output is not collected.
  bool output_left_open = false;
};

// Starts a child and collects its output until both pipes close (the child and everything
// that inherited its pipes are done), then reaps it. The child runs as a subreaper. At the
// time limit or when ctx ends, KillTree ends the group and every descendant, so a grandchild
// holding a pipe, or one that left the group, cannot keep the call waiting or outlive it
// (unless exit_grace ended the wait first, see there).
// Fails when the child cannot be started (errors of Process::Start) and, without starting
// it, when ctx has already ended ("context canceled", "context deadline exceeded").
Result<RunResult> Run(const ProcessOptions& options, const Context& ctx,
                      const RunOptions& run_options = {});

}  // namespace orvel::platform
