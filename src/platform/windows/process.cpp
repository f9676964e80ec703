#include "platform/process.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <thread>

#include "platform/exec_lookup.h"
#include "platform/process_internal.h"
#include "platform/signals.h"
#include "platform/windows/spawn.h"
#include "platform/windows/win_text.h"

namespace orvel::platform {
namespace {

constexpr DWORD kReadChunk = 64 << 10;
// The exit code we end children with, reported as "signal: killed" like on POSIX.
constexpr DWORD kKilledExitCode = 0x4F520009;

HANDLE asHandle(void* h) { return static_cast<HANDLE>(h); }

void closeHandle(void*& h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(asHandle(h));
  h = nullptr;
}

void closeFd(int& fd) {
  if (fd >= 0) ::_close(fd);
  fd = -1;
}

// Closes the handles of a failed or finished start that the child inherits.
struct ChildEnds {
  HANDLE in = nullptr;
  HANDLE out = nullptr;
  HANDLE err = nullptr;
  HANDLE our_in = nullptr;
  HANDLE our_out = nullptr;
  HANDLE our_err = nullptr;
  ~ChildEnds() {
    for (HANDLE h : {in, out, err, our_in, our_out, our_err}) {
      if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
  }
};

// A pipe whose one end (the child's) is inheritable and the other (ours) is not.
bool makePipe(HANDLE* read_end, HANDLE* write_end, bool child_reads) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  if (!CreatePipe(read_end, write_end, &sa, 0)) return false;
  SetHandleInformation(child_reads ? *write_end : *read_end, HANDLE_FLAG_INHERIT, 0);
  return true;
}

// Takes ownership of h as a C runtime descriptor, the form the header's callers hold.
int toFd(HANDLE& h, int flags) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
  if (fd >= 0) h = nullptr;
  return fd;
}

HANDLE fdHandle(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// Reads what the pipe behind fd holds into sink without blocking; closes fd once its writers
// are gone. Returns whether anything was read.
bool readAvailable(int& fd, Stream stream, const OutputSink& sink) {
  if (fd < 0) return false;
  HANDLE h = fdHandle(fd);
  DWORD available = 0;
  if (!PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr)) {
    closeFd(fd);  // broken pipe: every writer has closed its end
    return false;
  }
  if (available == 0) return false;
  char buf[kReadChunk];
  DWORD n = 0;
  if (!ReadFile(h, buf, std::min(available, kReadChunk), &n, nullptr) || n == 0) {
    closeFd(fd);
    return false;
  }
  sink(stream, std::string_view(buf, n));
  return true;
}

ExitStatus statusOf(DWORD code) {
  ExitStatus status;
  if (code == kKilledExitCode) {
    status.code = -1;
    status.signal = kSignalKill;
  } else {
    status.code = static_cast<int>(code);
  }
  return status;
}

DWORD msUntil(Process::Clock::time_point deadline) {
  const auto left = deadline - Process::Clock::now();
  if (left <= Process::Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1));
}

}  // namespace

namespace internal {

std::vector<std::string> OwnEnvironment() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* p = block; *p != L'\0';) {
    const std::wstring_view entry(p);
    out.push_back(win::Narrow(entry));
    p += entry.size() + 1;
  }
  FreeEnvironmentStringsW(block);
  return out;
}

bool SameEnvName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace internal

std::vector<std::string> ShellArgv(std::string_view text) {
  return {"cmd", "/C", std::string(text)};
}

Result<std::shared_ptr<Process>> Process::Start(const ProcessOptions& options) {
  if (options.argv.empty()) return Failf("fork/exec: no program given");
  std::string program = options.argv[0];
  if (program.find_first_of("/\\:") == std::string::npos) {
    auto found = LookPath(program);
    if (!found)
      return Fail(Error(fmt::format("fork/exec {}: {}", program, found.error().message()),
                        found.error().sys_errno()));
    program = std::move(*found);
  }
  if (!options.dir.empty()) {
    const DWORD attributes = GetFileAttributesW(win::Widen(options.dir).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      return Fail(win::PathError("chdir", options.dir, GetLastError()));
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return Fail(PathError("chdir", options.dir, ENOTDIR));
    }
  }
  auto failStart = [&](DWORD code) { return Fail(win::StartError(program, code)); };

  ChildEnds ends;
  if (options.stdin_mode == StdinMode::kPipe) {
    if (!makePipe(&ends.in, &ends.our_in, true)) return failStart(GetLastError());
  } else {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    ends.in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                          OPEN_EXISTING, 0, nullptr);
    if (ends.in == INVALID_HANDLE_VALUE) return failStart(GetLastError());
  }
  if (!makePipe(&ends.our_out, &ends.out, false)) return failStart(GetLastError());
  if (options.output == OutputMode::kSeparate) {
    if (!makePipe(&ends.our_err, &ends.err, false)) return failStart(GetLastError());
  }

  // Suspended until it is in its job, so that nothing it starts escapes KillTree.
  auto created =
      win::CreateChild({.program = program,
                        .argv = options.argv,
                        .env = ChildEnvironment(options.env),
                        .dir = options.dir,
                        .in = ends.in,
                        .out = ends.out,
                        .err = ends.err != nullptr ? ends.err : ends.out,
                        .flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED});
  if (!created) return Fail(std::move(created.error()));
  const PROCESS_INFORMATION pi = *created;

  auto proc = std::shared_ptr<Process>(new Process());
  proc->pid_ = static_cast<int>(pi.dwProcessId);
  proc->process_handle_ = pi.hProcess;
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job != nullptr && AssignProcessToJobObject(job, pi.hProcess)) {
    proc->job_handle_ = job;
  } else if (job != nullptr) {
    CloseHandle(job);  // KillTree then ends the child alone
  }
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  proc->interrupt_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (ends.our_in != nullptr) proc->stdin_fd_ = toFd(ends.our_in, _O_WRONLY);
  proc->stdout_fd_ = toFd(ends.our_out, _O_RDONLY);
  if (ends.our_err != nullptr) proc->stderr_fd_ = toFd(ends.our_err, _O_RDONLY);
  return proc;  // ChildEnds closes the child's ends
}

std::shared_ptr<Process> Process::Adopt(int pid) {
  auto proc = std::shared_ptr<Process>(new Process());
  proc->pid_ = pid;
  proc->process_handle_ =
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE,
                  static_cast<DWORD>(pid));
  return proc;
}

Process::~Process() {
  for (int* fd : {&stdin_fd_, &stdout_fd_, &stderr_fd_}) closeFd(*fd);
  // Closing the job does not end it: the job has no kill-on-close limit.
  for (void** h : {&process_handle_, &job_handle_, &interrupt_event_}) closeHandle(*h);
}

void Process::CloseStdin() { closeFd(stdin_fd_); }

// Anonymous pipes cannot be waited on together with an event, so the pipes are peeked at
// intervals that grow from 1 ms to 10 ms while nothing arrives.
bool Process::ReadOutput(const OutputSink& sink, std::optional<Clock::time_point> deadline) {
  auto nap = std::chrono::milliseconds(1);
  for (;;) {
    const bool got_out = readAvailable(stdout_fd_, Stream::kStdout, sink);
    const bool got_err = readAvailable(stderr_fd_, Stream::kStderr, sink);
    if (stdout_fd_ < 0 && stderr_fd_ < 0) return true;
    if (got_out || got_err) {
      nap = std::chrono::milliseconds(1);
      if (deadline && Clock::now() >= *deadline) return false;
      continue;
    }
    DWORD wait_ms = static_cast<DWORD>(nap.count());
    if (deadline) wait_ms = std::min(wait_ms, msUntil(*deadline));
    if (interrupt_event_ != nullptr &&
        WaitForSingleObject(asHandle(interrupt_event_), wait_ms) == WAIT_OBJECT_0) {
      return false;
    }
    if (deadline && Clock::now() >= *deadline) return false;
    nap = std::min(nap * 2, std::chrono::milliseconds(10));
  }
}

void Process::DrainAvailable(const OutputSink& sink) {
  while (readAvailable(stdout_fd_, Stream::kStdout, sink)) {
  }
  while (readAvailable(stderr_fd_, Stream::kStderr, sink)) {
  }
}

void Process::Interrupt() {
  if (interrupt_event_ != nullptr) SetEvent(asHandle(interrupt_event_));
}

// The group is the job: kSignalKill ends every process in it. Other signals become CTRL_BREAK to
// the console process group the child leads (the only stop request a console program can
// catch; a child without our console never sees it).
Status Process::SignalGroup(int sig) {
  if (sig == kSignalKill && job_handle_ != nullptr) {
    if (!TerminateJobObject(asHandle(job_handle_), kKilledExitCode)) {
      return Fail(win::SysError(fmt::format("signal process group {}", pid_), GetLastError()));
    }
    return Ok();
  }
  if (sig == kSignalKill) return SignalLeader(sig);
  if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid_))) {
    return Fail(win::SysError(fmt::format("signal process group {}", pid_), GetLastError()));
  }
  return Ok();
}

Status Process::SignalLeader(int sig) {
  std::lock_guard lock(wait_mu_);
  if (status_) return Failf("process already finished");
  if (process_handle_ == nullptr) {
    return Fail(win::SysError(fmt::format("signal process {}", pid_), ERROR_INVALID_HANDLE));
  }
  if (WaitForSingleObject(asHandle(process_handle_), 0) == WAIT_OBJECT_0) {
    return Failf("process already finished");
  }
  const BOOL sent = sig == kSignalKill
                        ? TerminateProcess(asHandle(process_handle_), kKilledExitCode)
                        : GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid_));
  if (!sent) return Fail(win::SysError(fmt::format("signal process {}", pid_), GetLastError()));
  return Ok();
}

Status Process::Terminate() { return SignalGroup(kSignalTerminate); }
Status Process::Kill() { return SignalGroup(kSignalKill); }

// The job holds every process the child started, those that left its console group included.
Status Process::KillTree() { return Kill(); }

std::optional<ExitStatus> Process::ReapLocked(bool block) {
  if (status_) return status_;
  if (process_handle_ == nullptr) {
    status_ = ExitStatus{.code = -1};  // not ours to open: the status is unknown
    return status_;
  }
  if (WaitForSingleObject(asHandle(process_handle_), block ? INFINITE : 0) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD code = 0;
  status_ = GetExitCodeProcess(asHandle(process_handle_), &code) ? statusOf(code)
                                                                 : ExitStatus{.code = -1};
  return status_;
}

std::optional<ExitStatus> Process::TryWait() {
  std::lock_guard lock(wait_mu_);
  return ReapLocked(false);
}

std::optional<ExitStatus> Process::WaitFor(Clock::duration d) {
  if (process_handle_ != nullptr) {
    WaitForSingleObject(asHandle(process_handle_), msUntil(Clock::now() + d));
  }
  return TryWait();
}

ExitStatus Process::Wait() {
  if (process_handle_ != nullptr) WaitForSingleObject(asHandle(process_handle_), INFINITE);
  return *TryWait();
}

}  // namespace orvel::platform
