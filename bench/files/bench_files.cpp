// Times read_file and write_file of a 10 MiB text file through the tool executors (argument
// decoding, workspace resolution, the result record included) against the same work done by
// cat, cp and a durable dd copy, measured in the same run, and prints the ratios; then the
// same calls end to end through `orvel connect` and a relay on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "platform/process.h"
#include "test_paths.h"
#include "tests/fakes/daemon_under_test.h"
#include "tests/fakes/fake_relay.h"
#include "tools/files/files.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 9;

// Median wall time of `rounds` runs, in milliseconds.
double medianMs(const std::function<void()>& f, int rounds = kRounds) {
  std::vector<double> ms;
  f();  // warm the page cache and allocators
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// Runs a program with stdout sent to /dev/null and waits for it.
void run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::perror(args[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", args[0]);
    std::exit(1);
  }
}

void check(const orvel::Result<std::string>& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
}

// The same two calls as "tools/call" requests through the real `orvel connect` and a relay on
// loopback; prints a note instead when the daemon or its file tools are not available.
void endToEnd(const std::string& dir, const std::string& read_args, const std::string& write_args,
              double cat, double cp) {
  using namespace std::chrono_literals;
  auto relay = orvel::fakes::FakeRelay::Start();
  if (!relay) {
    std::printf("  end to end: skipped (relay: %s)\n", relay.error().message().c_str());
    return;
  }
  std::filesystem::create_directories(dir + "/home");
  orvel::platform::ProcessOptions options;
  options.argv = {std::string(ORVEL_BUILD_DIR) + "/apps/orvel/orvel", "connect", "--headless"};
  options.env = {
      "HOME=" + dir + "/home",    "ORVEL_RELAY_URL=" + (*relay)->BaseUrl(),
      "ORVEL_REMOTE_ID=remote-1", "ORVEL_SECRET=secret-1",
      "ORVEL_WORKSPACE=" + dir,   "ORVEL_HEALTH_PORT=" + std::to_string(orvel::fakes::FreePort())};
  auto daemon = orvel::platform::Process::Start(options);
  if (!daemon) {
    std::printf("  end to end: skipped (%s)\n", daemon.error().message().c_str());
    return;
  }
  auto call = [&](const std::string& name, const std::string& args) {
    std::string params = R"({"name":")" + name + R"(","arguments":)" + args + "}";
    auto resp = (*relay)->Call("tools/call", params, 60s);
    if (!resp) return resp.error().message();
    return resp->error ? resp->error->message : std::string();
  };
  if (!(*relay)->AwaitNotification("system/handshake", 30s)) {
    std::printf("  end to end: skipped (no handshake from orvel connect)\n");
  } else if (std::string err = call("read_file", read_args); !err.empty()) {
    std::printf("  end to end: skipped (read_file: %s)\n", err.c_str());
  } else {
    double e2e_read = medianMs([&] { call("read_file", read_args); });
    double e2e_write = medianMs([&] { call("write_file", write_args); });
    std::printf("  via daemon read_file  %8.2f ms   cat  %8.2f ms   ratio %5.2f\n", e2e_read, cat,
                e2e_read / cat);
    std::printf("  via daemon write_file %8.2f ms   cp   %8.2f ms   ratio %5.2f\n", e2e_write, cp,
                e2e_write / cp);
  }
  (void)(*daemon)->Terminate();
  if (!(*daemon)->WaitFor(20s)) {
    (void)(*daemon)->Kill();
    (*daemon)->Wait();
  }
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "orvel-bench-files-XXXXXX").string();
  std::string dir = ::mkdtemp(tmpl.data());

  // 10 MiB of source-like text lines.
  std::string content;
  const std::string line = "    int value = compute(alpha, beta) + offset; // a typical line\n";
  while (content.size() + line.size() <= 10 * 1024 * 1024) content += line;
  content.resize(10 * 1024 * 1024, 'x');
  std::ofstream(dir + "/src.txt", std::ios::binary) << content;

  auto ws = std::make_shared<orvel::workspace::SharedWorkspace>(dir);
  orvel::tools::FilesystemConfig cfg{ws, orvel::tools::kDefaultMaxFileSize};
  orvel::tools::ReadFileExecutor read(cfg);
  orvel::tools::WriteFileExecutor write(cfg);
  auto ctx = orvel::Context::Background();

  std::string read_args = R"({"path":"src.txt"})";
  std::string write_args = R"({"path":"out.txt","content":)";
  orvel::json::AppendString(write_args, content);
  write_args += "}";

  double tool_read = medianMs([&] { check(read.Execute(ctx, read_args), "read_file"); });
  double cat = medianMs([&] { run({"cat", dir + "/src.txt"}); });
  double tool_write = medianMs([&] { check(write.Execute(ctx, write_args), "write_file"); });
  double cp = medianMs([&] { run({"cp", dir + "/src.txt", dir + "/cp.txt"}); });
  double dd = medianMs([&] {
    run({"dd", "if=" + dir + "/src.txt", "of=" + dir + "/dd.txt", "bs=1M", "conv=fsync",
         "status=none"});
  });

  std::printf("files: 10 MiB text file, median of %d rounds\n", kRounds);
  std::printf("  read_file   %8.2f ms   cat            %8.2f ms   ratio %5.2f\n", tool_read, cat,
              tool_read / cat);
  std::printf("  write_file  %8.2f ms   cp             %8.2f ms   ratio %5.2f\n", tool_write, cp,
              tool_write / cp);
  std::printf("  write_file  %8.2f ms   dd conv=fsync  %8.2f ms   ratio %5.2f\n", tool_write, dd,
              tool_write / dd);

  endToEnd(dir, read_args, write_args, cat, cp);

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
