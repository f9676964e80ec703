// Times read_file and write_file of a 10 MiB text file through the tool executors (argument
// decoding, workspace resolution, the result record included) against the same work done by
// cat, cp and a durable dd copy, measured in the same run, and prints the ratios.
#include <fcntl.h>
#include <spawn.h>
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

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
