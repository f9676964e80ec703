#include "platform/process.h"

#include "platform/pty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace orvel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits (bounded) until pid has ended: gone from /proc or a zombie waiting for its reaper.
bool waitDead(int pid) {
  for (int i = 0; i < 500; ++i) {
    const std::string stat = readFile(fs::path("/proc") / std::to_string(pid) / "stat");
    if (stat.empty()) return true;
    const auto close_paren = stat.rfind(')');
    if (close_paren != std::string::npos && stat.substr(close_paren + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "orvel-process-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

RunResult mustRun(const ProcessOptions& options, const Context& ctx = Context::Background(),
                  RunOptions run_options = {}) {
  auto r = Run(options, ctx, run_options);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? *r : RunResult{};
}

ProcessOptions sh(std::string_view text, OutputMode mode = OutputMode::kSeparate) {
  ProcessOptions o;
  o.argv = ShellArgv(text);
  o.output = mode;
  return o;
}

TEST(ExitStatus, Text) {
  const struct {
    ExitStatus status;
    const char* text;
  } cases[] = {
      {{0, 0}, "exit status 0"},
      {{3, 0}, "exit status 3"},
      {{-1, SIGKILL}, "signal: killed"},
      {{-1, SIGTERM}, "signal: terminated"},
      {{-1, SIGHUP}, "signal: hangup"},
      {{-1, SIGINT}, "signal: interrupt"},
      {{-1, SIGPIPE}, "signal: broken pipe"},
      {{-1, SIGQUIT}, "signal: quit"},
      {{-1, SIGABRT}, "signal: aborted"},
      {{-1, SIGUSR1}, "signal: user defined signal 1"},
      {{-1, SIGXCPU}, "signal: CPU time limit exceeded"},
      {{-1, SIGSYS}, "signal: bad system call"},
      {{-1, SIGSEGV, true}, "signal: segmentation fault (core dumped)"},
      {{-1, 34}, "signal: signal 34"},  // real-time signals have no name
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.ToString(), c.text) << c.status.signal;
  }
  EXPECT_TRUE((ExitStatus{0, 0}).Success());
  EXPECT_FALSE((ExitStatus{-1, SIGKILL}).Success());
  EXPECT_FALSE((ExitStatus{1, 0}).Success());
}

// The texts come from real wait statuses, not only from hand-built values.
TEST(ExitStatus, DecodedFromRealChildren) {
  const struct {
    const char* script;
    const char* text;
  } cases[] = {
      {"exit 3", "exit status 3"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -HUP $$", "signal: hangup"},
      {"kill -PIPE $$", "signal: broken pipe"},
  };
  for (const auto& c : cases) {
    RunResult r = mustRun(sh(c.script));
    EXPECT_EQ(r.status.ToString(), c.text) << c.script;
  }
}

TEST(ProcessRun, SeparatesStreamsAndReportsExitCode) {
  RunResult r = mustRun(sh("echo out; echo err >&2; exit 3"));
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.status.code, 3);
  EXPECT_FALSE(r.interrupted);
}

TEST(ProcessRun, MergedKeepsWriteOrder) {
  RunResult r = mustRun(sh("echo a; echo b >&2; echo c", OutputMode::kMerged));
  EXPECT_EQ(r.out, "a\nb\nc\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.status.Success());
}

TEST(ProcessRun, WorkingDirectoryEnvironmentAndNullStdin) {
  TempDir dir;
  ProcessOptions o = sh("pwd; echo \"$ORVEL_TEST_VAR\"; readlink /proc/self/fd/0; cat");
  o.dir = dir.path().string();
  o.env = {"ORVEL_TEST_VAR=value one", "PATH=/usr/bin:/bin"};
  RunResult r = mustRun(o);
  EXPECT_EQ(r.out, dir.path().string() + "\nvalue one\n/dev/null\n");
  EXPECT_TRUE(r.status.Success()) << r.err;
}

TEST(ProcessRun, ChildGetsOwnSessionNoTerminalDefaultSignalsAndNoStrayFds) {
  // A descriptor without close-on-exec and an ignored/blocked signal in the parent must not
  // reach the child.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  struct sigaction old_pipe {};
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old_pipe);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

  ProcessOptions o;
  o.argv = {"sleep", "30"};
  auto started = Process::Start(o);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::close(stray);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  auto proc = *started;
  const fs::path proc_dir = fs::path("/proc") / std::to_string(proc->Pid());

  // sleep opens files of its own while it starts (the locale archive, for one) and closes
  // them again; an inherited descriptor stays. Look until only the standard three remain.
  std::vector<std::string> fds;
  for (int attempt = 0; attempt < 200; ++attempt) {
    fds.clear();
    for (const auto& e : fs::directory_iterator(proc_dir / "fd")) {
      fds.push_back(e.path().filename().string());
    }
    std::sort(fds.begin(), fds.end());
    if (fds.size() == 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));

  // Fields after "comm)": state ppid pgrp session tty_nr.
  std::string stat = readFile(proc_dir / "stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state;
  int ppid = 0, pgrp = 0, session = 0, tty = -1;
  fields >> state >> ppid >> pgrp >> session >> tty;
  EXPECT_EQ(pgrp, proc->Pid());
  EXPECT_EQ(session, proc->Pid());
  EXPECT_EQ(tty, 0);

  // Signal masks as hex bit sets (bit n-1 for signal n); glibc keeps its internal signals
  // 32 and 33 ignored, so look at the two we changed.
  const std::string status = readFile(proc_dir / "status");
  auto mask = [&](const std::string& key) {
    const auto at = status.find(key + ":\t");
    return at == std::string::npos ? ~0ull : std::stoull(status.substr(at + key.size() + 2), 0, 16);
  };
  EXPECT_EQ(mask("SigIgn") & (1ull << (SIGPIPE - 1)), 0u) << status;
  EXPECT_EQ(mask("SigBlk") & (1ull << (SIGUSR1 - 1)), 0u) << status;

  ASSERT_TRUE(proc->Kill().has_value());
  EXPECT_EQ(proc->Wait().signal, SIGKILL);
}

// Withheld variables (the daemon's credentials) reach neither kind of child, while the rest of
// the environment, and a value the caller sets on purpose, do.
TEST(ChildEnvironment, WithheldVariablesReachNoChild) {
  ::setenv("ORVEL_TEST_HIDDEN", "secret", 1);
  ::setenv("ORVEL_TEST_SHOWN", "shown", 1);
  WithholdFromChildren("ORVEL_TEST_HIDDEN");
  const std::string script = "echo ${ORVEL_TEST_HIDDEN-none} ${ORVEL_TEST_SHOWN-none}";
  EXPECT_EQ(mustRun(sh(script)).out, "none shown\n");
  ProcessOptions given = sh(script);
  given.env = {"ORVEL_TEST_HIDDEN=given"};
  EXPECT_EQ(mustRun(given).out, "given shown\n");

  // The pseudo-terminal start, as SSH shells use it.
  auto child = StartOnPty({.path = "/bin/sh", .argv = ShellArgv(script)});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  std::string screen;
  for (int i = 0; i < 500 && screen.find('\n') == std::string::npos; ++i) {
    char buf[256];
    const ssize_t n = ::read(child->master_fd, buf, sizeof buf);
    if (n > 0) screen.append(buf, static_cast<std::size_t>(n));
    if (n == 0 || (n < 0 && errno != EAGAIN)) break;
    if (n < 0) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(screen, "none shown\r\n");
  child->process->Wait();
  ::close(child->master_fd);
  ::unsetenv("ORVEL_TEST_HIDDEN");
  ::unsetenv("ORVEL_TEST_SHOWN");
}

TEST(ProcessStart, Errors) {
  struct Case {
    std::vector<std::string> argv;
    std::string dir;
    std::string want;
  } cases[] = {
      {{"/bin/sh", "-c", "true"},
       "/nonexistent-orvel-dir",
       "chdir /nonexistent-orvel-dir: no such file or directory"},
      {{"/bin/sh", "-c", "true"}, "/etc/passwd", "chdir /etc/passwd: not a directory"},
      {{"no-such-program-orvel"}, "", "fork/exec no-such-program-orvel: no such file or directory"},
      {{"/nonexistent/prog"}, "", "fork/exec /nonexistent/prog: no such file or directory"},
  };
  for (const auto& c : cases) {
    ProcessOptions o;
    o.argv = c.argv;
    o.dir = c.dir;
    auto r = Process::Start(o);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(ProcessRun, TimeLimitKillsWholeGroupIncludingGrandchildHoldingPipe) {
  // The shell waits on its own; and the shell that exited at once while a background child
  // keeps the pipe open. Both must end at the limit, grandchild included.
  for (const char* script : {"sleep 300 & echo $!; wait", "sleep 300 & echo $!"}) {
    SCOPED_TRACE(script);
    RunOptions limits;
    limits.timeout = 300ms;
    RunResult r = mustRun(sh(script), Context::Background(), limits);
    EXPECT_TRUE(r.interrupted);
    ASSERT_FALSE(r.out.empty());
    const int grandchild = std::stoi(r.out);
    EXPECT_TRUE(waitDead(grandchild)) << "grandchild " << grandchild << " still running";
  }
}

TEST(ProcessRun, ExitGraceLeavesABackgroundJobRunningOnceTheShellHasExited) {
  RunOptions limits;
  limits.timeout = 60s;  // only reached when the grace is ignored
  limits.exit_grace = 200ms;
  RunResult r = mustRun(sh("sleep 300 & echo $!; echo done >&2"), Context::Background(), limits);
  EXPECT_FALSE(r.interrupted);
  EXPECT_TRUE(r.output_left_open);
  EXPECT_TRUE(r.status.Success());
  EXPECT_EQ(r.err, "done\n");
  ASSERT_FALSE(r.out.empty());
  const int job = std::stoi(r.out);
  EXPECT_EQ(::kill(job, 0), 0) << "background job " << job << " was ended";
  ::kill(job, SIGKILL);

  // Output that a leftover writes within the grace still comes back.
  limits.exit_grace = 20s;
  r = mustRun(sh("(sleep 0.2; echo late) & echo early"), Context::Background(), limits);
  EXPECT_EQ(r.out, "early\nlate\n");
  EXPECT_FALSE(r.output_left_open);
  EXPECT_FALSE(r.interrupted);
}

TEST(ProcessRun, CancellationKillsGroup) {
  TempDir dir;
  const fs::path marker = dir.path() / "started";
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    for (int i = 0; i < 1000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(10ms);
    ctx.Cancel();
  });
  RunResult r = mustRun(sh("echo before; touch '" + marker.string() + "'; sleep 300"), ctx);
  canceller.join();
  EXPECT_TRUE(r.interrupted);
  EXPECT_EQ(r.out, "before\n");
  EXPECT_EQ(r.status.signal, SIGKILL);

  // Already cancelled: nothing starts.
  TempDir other;
  auto early = platform::Run(sh("touch '" + (other.path() / "ran").string() + "'"), ctx);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message(), "context canceled");
  EXPECT_FALSE(fs::exists(other.path() / "ran"));
}

TEST(ProcessRun, CapsEachStreamButKeepsDraining) {
  RunOptions limits;
  limits.max_output = 1000;
  // Far more than a pipe holds: the child only finishes if we keep reading.
  RunResult r =
      mustRun(sh("head -c 2000000 /dev/zero; echo tail >&2"), Context::Background(), limits);
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_TRUE(r.out_truncated);
  EXPECT_EQ(r.err, "tail\n");
  EXPECT_FALSE(r.err_truncated);
  EXPECT_TRUE(r.status.Success());
}

TEST(ProcessRun, StdoutSinkGetsOutputWhileTheChildRuns) {
  TempDir dir;
  const fs::path flag = dir.path() / "seen";
  // The child writes "seen" only once the sink has received its first line (bounded wait), so
  // output collected after the child ends would lack it.
  const std::string script = "echo first; i=0; while [ ! -e '" + flag.string() +
                             "' ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done; "
                             "[ -e '" +
                             flag.string() +
                             "' ] && echo seen; printf partial; echo err >&2; "
                             "head -c 300000 /dev/zero";
  std::string got;
  int pieces = 0;
  RunOptions opts;
  opts.max_output = 10;  // bounds standard error alone
  opts.on_stdout = [&](std::string_view piece) {
    if (pieces++ == 0) std::ofstream(flag) << "x";
    got.append(piece);
  };
  RunResult r = mustRun(sh(script), Context::Background(), opts);
  EXPECT_EQ(got, "first\nseen\npartial" + std::string(300000, '\0'));
  EXPECT_GT(pieces, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(r.out_truncated);
  EXPECT_EQ(r.err, "err\n");
  EXPECT_TRUE(r.status.Success());
}

TEST(ProcessRun, ChildThatClosesItsPipesIsStillWaitedForWithinTheLimit) {
  RunOptions limits;
  limits.timeout = 300ms;
  RunResult r = mustRun(sh("echo x; exec >&- 2>&-; sleep 300"), Context::Background(), limits);
  EXPECT_EQ(r.out, "x\n");
  EXPECT_TRUE(r.interrupted);
  EXPECT_EQ(r.status.signal, SIGKILL);
}

TEST(Process, StdinPipeInterruptWaitForAndSignals) {
  ProcessOptions o = sh("cat; trap 'exit 9' TERM; echo done; while :; do sleep 0.05; done");
  o.stdin_mode = StdinMode::kPipe;
  auto started = Process::Start(o);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  auto proc = *started;
  ASSERT_EQ(::write(proc->StdinFd(), "hello\n", 6), 6);
  proc->CloseStdin();

  std::string out;
  const OutputSink sink = [&](Stream, std::string_view d) { out.append(d); };
  // Still running: reading stops at the deadline and at Interrupt, keeping what came.
  while (out.find("done\n") == std::string::npos) {
    ASSERT_FALSE(proc->ReadOutput(sink, Process::Clock::now() + 20ms));
  }
  EXPECT_EQ(out, "hello\ndone\n");
  EXPECT_FALSE(proc->WaitFor(10ms).has_value());
  EXPECT_FALSE(proc->TryWait().has_value());
  proc->Interrupt();
  EXPECT_FALSE(proc->ReadOutput(sink));

  ASSERT_TRUE(proc->Terminate().has_value());
  const ExitStatus st = proc->Wait();
  EXPECT_EQ(st.code, 9);
  EXPECT_EQ(proc->TryWait()->code, 9);  // kept once reaped

  auto leader = proc->SignalLeader(SIGTERM);
  ASSERT_FALSE(leader.has_value());
  EXPECT_EQ(leader.error().message(), "process already finished");
  // The group is gone now.
  auto again = proc->SignalGroup(SIGTERM);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(),
            "signal process group " + std::to_string(proc->Pid()) + ": no such process");
}

TEST(Process, ConcurrentWaitersSeeTheSameStatus) {
  auto started = Process::Start(sh("sleep 0.2; exit 4"));
  ASSERT_TRUE(started.has_value());
  auto proc = *started;
  std::vector<std::thread> waiters;
  std::vector<int> codes(4, -100);
  for (int i = 0; i < 4; ++i) waiters.emplace_back([&, i] { codes[i] = proc->Wait().code; });
  for (auto& t : waiters) t.join();
  EXPECT_EQ(codes, (std::vector<int>{4, 4, 4, 4}));
}

}  // namespace
}  // namespace orvel::platform
