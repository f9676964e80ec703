// `orvel connect` against a relay on loopback: the time from process start to the handshake
// notification the relay receives (against starting /bin/true, measured in the same run), and
// the daemon's resident memory after start and after many small tool calls, against the
// targets of 10 MB and a growth of at most 1 MB.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "platform/process.h"
#include "test_paths.h"
#include "tests/fakes/daemon_under_test.h"
#include "tests/fakes/fake_relay.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr int kStarts = 7;

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A field of /proc/PID/status in kB ("VmRSS", "RssAnon", ...); -1 when absent.
long statusKb(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0)
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

void printMemory(const char* when, int pid) {
  const long rss = statusKb(pid, "VmRSS");
  std::printf(
      "  %-22s VmRSS %6.2f MB (anon %5.2f, file %5.2f), threads %ld   target 10 MB: "
      "ratio %4.2f\n",
      when, rss / 1024.0, statusKb(pid, "RssAnon") / 1024.0, statusKb(pid, "RssFile") / 1024.0,
      statusKb(pid, "Threads"), rss / 1024.0 / 10.0);
}

struct Daemon {
  std::shared_ptr<orvel::platform::Process> process;
  double start_ms = 0;  // spawn to handshake received
};

Daemon startDaemon(orvel::fakes::FakeRelay& relay, const std::string& dir) {
  orvel::platform::ProcessOptions options;
  options.argv = {std::string(ORVEL_BUILD_DIR) + "/apps/orvel/orvel", "connect", "--headless"};
  options.env = {"HOME=" + dir + "/home",
                 "ORVEL_RELAY_URL=" + relay.BaseUrl(),
                 "ORVEL_REMOTE_ID=remote-1",
                 "ORVEL_SECRET=secret-1",
                 "ORVEL_WORKSPACE=" + dir + "/ws",
                 "ORVEL_HEALTH_PORT=" + std::to_string(orvel::fakes::FreePort())};
  const auto t0 = Clock::now();
  auto process = orvel::platform::Process::Start(options);
  if (!process) {
    std::fprintf(stderr, "start orvel: %s\n", process.error().message().c_str());
    std::exit(1);
  }
  if (!relay.AwaitNotification("system/handshake", 30s)) {
    std::fprintf(stderr, "no handshake from orvel connect\n");
    std::exit(1);
  }
  return {*process, msSince(t0)};
}

void stopDaemon(Daemon& d) {
  (void)d.process->Terminate();
  if (!d.process->WaitFor(20s)) {
    (void)d.process->Kill();
    d.process->Wait();
  }
}

double spawnTrueMs() {
  const auto t0 = Clock::now();
  pid_t pid;
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) std::exit(1);
  int status;
  waitpid(pid, &status, 0);
  return msSince(t0);
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const long calls = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100000;
  std::string tmpl = (fs::temp_directory_path() / "orvel-bench-daemon-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  fs::create_directories(dir + "/home");
  fs::create_directories(dir + "/ws");
  std::ofstream(dir + "/ws/small.txt") << std::string(1024, 'a') << "\n";

  auto relay = orvel::fakes::FakeRelay::Start();
  if (!relay) {
    std::fprintf(stderr, "relay: %s\n", relay.error().message().c_str());
    return 1;
  }

  // Start time: a fresh daemon each round, each against the same relay.
  std::vector<double> starts, trues;
  for (int i = 0; i < kStarts; ++i) {
    Daemon d = startDaemon(**relay, dir);
    starts.push_back(d.start_ms);
    stopDaemon(d);
    trues.push_back(spawnTrueMs());
  }
  const double start = median(starts), true_ms = median(trues);
  std::printf("daemon: orvel connect, median of %d starts\n", kStarts);
  std::printf(
      "  start to handshake     %7.2f ms   /bin/true %5.2f ms   target 50 ms: ratio %4.2f\n", start,
      true_ms, start / 50.0);

  Daemon d = startDaemon(**relay, dir);
  const int pid = d.process->Pid();
  std::this_thread::sleep_for(1s);  // let start-up work (capability probes, ...) settle
  printMemory("after start", pid);
  const long before = statusKb(pid, "VmRSS");

  const std::string params = R"({"name":"read_file","arguments":{"path":"small.txt"}})";
  const auto t0 = Clock::now();
  for (long i = 0; i < calls; ++i) {
    auto resp = (*relay)->Call("tools/call", params, 30s);
    if (!resp || resp->error) {
      std::fprintf(stderr, "call %ld failed\n", i);
      return 1;
    }
  }
  const double elapsed = msSince(t0);
  char when[64];
  std::snprintf(when, sizeof when, "after %ld calls", calls);
  printMemory(when, pid);
  std::printf("  growth                 %+6.2f MB   target +-1 MB   (%.0f calls/s)\n",
              (statusKb(pid, "VmRSS") - before) / 1024.0, calls / (elapsed / 1000.0));
  stopDaemon(d);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
