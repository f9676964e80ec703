// Throughput of the SSH path against the system sshd, measured in the same run.
//
// Every side is driven by the OpenSSH client with the same key and cipher: a system sshd
// started here on a loopback port with its own configuration (the reference); ssh_test_proxy
// -> in-process bridge (SshHandler) -> embedded server; and ssh_test_proxy -> fake relay ->
// the real `orvel connect` -> its bridge and server; and `orvel proxy` -> the real `orvel-relay`
// -> the real `orvel connect`, the path a user's `ssh orvel-<name>` takes. Each runs `cat` of a
// file of
// ORVEL_SSH_BENCH_MIB MiB (default 200) in both directions; the best of three runs counts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../summary.h"
#include "api/client.h"
#include "cli/test_relay.h"
#include "core/logger.h"
#include "platform/log_file.h"
#include "ssh/server.h"
#include "test_paths.h"
#include "tests/fakes/fake_relay.h"
#include "tests/integration/ssh/proxy_bridge.h"
#include "tests/integration/ssh/relay_terminals.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs argv with stdin from in_path and stdout to out_path; returns the exit status.
int spawnWait(const std::vector<std::string>& argv, const std::string& in_path,
              const std::string& out_path, pid_t* background = nullptr) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  if (background) {
    *background = pid;
    return 0;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool canConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

struct Target {
  std::string name;
  std::vector<std::string> ssh;  // the client command up to the remote command
  // Builds what one run needs (outside the timing) and keeps it alive for the run.
  std::function<std::shared_ptr<void>()> per_run;
};

// A fresh fake relay and daemon per run: the fake keeps every frame it sees.
struct DaemonRun {
  std::unique_ptr<orvel::fakes::FakeRelay> relay;
  std::unique_ptr<orvel::ssh::testing::DaemonProcess> daemon;
  std::unique_ptr<orvel::ssh::testing::RelayTerminals> terminals;
  ~DaemonRun() {
    terminals.reset();
    daemon.reset();
    relay.reset();
  }
};

// Best wall time of three runs of `cat` through the target, in seconds; <0 on failure.
double best(const Target& t, const std::string& remote, const std::string& in,
            const std::string& out) {
  double best_s = -1;
  for (int i = 0; i < 3; ++i) {
    auto argv = t.ssh;
    argv.push_back(remote);
    std::shared_ptr<void> guard = t.per_run ? t.per_run() : nullptr;
    if (t.per_run && !guard) return -1;
    auto start = Clock::now();
    int rc = spawnWait(argv, in, out);
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (rc != 0) {
      std::fprintf(stderr, "ssh_bench: %s: ssh exited %d\n", t.name.c_str(), rc);
      return -1;
    }
    if (best_s < 0 || s < best_s) best_s = s;
  }
  return best_s;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  long mib = 200;
  if (const char* e = std::getenv("ORVEL_SSH_BENCH_MIB")) mib = std::atol(e);
  char tmpl[] = "/tmp/orvel-ssh-bench-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  auto cleanup = [&] { fs::remove_all(dir); };

  std::string data = (dir / "data").string();
  {
    std::ofstream f(data, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (long i = 0; i < mib; ++i)
      f.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  std::string id = (dir / "id").string();
  std::string host_key = (dir / "sshd_host_key").string();
  if (spawnWait({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", id}, "/dev/null",
                "/dev/null") != 0 ||
      spawnWait({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", host_key}, "/dev/null",
                "/dev/null") != 0) {
    std::fprintf(stderr, "ssh_bench: ssh-keygen failed\n");
    cleanup();
    return 1;
  }
  fs::copy_file(id + ".pub", dir / "authorized_keys");

  int sshd_port = orvel::ssh::testing::FreeLoopbackPort();
  {
    std::ofstream c(dir / "sshd_config");
    c << "Port " << sshd_port << "\nListenAddress 127.0.0.1\nHostKey " << host_key
      << "\nAuthorizedKeysFile " << (dir / "authorized_keys").string() << "\nPidFile "
      << (dir / "sshd.pid").string()
      << "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
         "KbdInteractiveAuthentication no\nPermitRootLogin yes\n";
  }
  pid_t sshd = -1;
  spawnWait({"/usr/sbin/sshd", "-D", "-E", (dir / "sshd.log").string(), "-f",
             (dir / "sshd_config").string()},
            "/dev/null", "/dev/null", &sshd);
  for (int i = 0; i < 200 && !canConnect(sshd_port); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }

  auto log = orvel::platform::OpenLogger((dir / "daemon.log").string(), false);
  orvel::Executor executor;
  auto server =
      orvel::ssh::SshServer::NewSshServer(log, (dir / ".orvel" / "host_key").string(), executor);
  if (!server) {
    std::fprintf(stderr, "ssh_bench: %s\n", server.error().message().c_str());
    kill(sshd, SIGTERM);
    waitpid(sshd, nullptr, 0);
    cleanup();
    return 1;
  }
  auto bridge = std::make_unique<orvel::ssh::testing::ProxyBridge>(
      log, (*server)->Port(), (*server)->Peers(), executor, (dir / "relay.sock").string());

  std::vector<std::string> common = {"ssh",
                                     "-F",
                                     "/dev/null",
                                     "-o",
                                     "BatchMode=yes",
                                     "-o",
                                     "StrictHostKeyChecking=no",
                                     "-o",
                                     "UserKnownHostsFile=/dev/null",
                                     "-o",
                                     "LogLevel=ERROR",
                                     "-o",
                                     "IdentitiesOnly=yes",
                                     "-o",
                                     "IdentityFile=" + id,
                                     "-o",
                                     "Ciphers=chacha20-poly1305@openssh.com"};
  Target system{"system sshd", common};
  system.ssh.insert(system.ssh.end(), {"-p", std::to_string(sshd_port), "127.0.0.1"});
  Target orvel{"orvel bridge", common};
  orvel.ssh.insert(orvel.ssh.end(),
                   {"-o", "ProxyCommand=" + bridge->ProxyCommand(ORVEL_SSH_TEST_PROXY), "orvel"});

  fs::create_directories(dir / "home");
  fs::create_directories(dir / "work");
  const std::string daemon_sock = (dir / "daemon.sock").string();
  Target daemon{"orvel daemon", common, [&]() -> std::shared_ptr<void> {
                  auto run = std::make_shared<DaemonRun>();
                  auto relay = orvel::fakes::FakeRelay::Start();
                  if (!relay) return nullptr;
                  run->relay = std::move(*relay);
                  run->daemon = std::make_unique<orvel::ssh::testing::DaemonProcess>(
                      (dir / "home").string(), (dir / "work").string(), *run->relay);
                  if (!run->daemon->started() ||
                      !run->relay->WaitForConnections(1, std::chrono::seconds(30))) {
                    std::fprintf(stderr, "ssh_bench: the daemon did not connect\n");
                    return nullptr;
                  }
                  run->terminals = std::make_unique<orvel::ssh::testing::RelayTerminals>(
                      *run->relay, daemon_sock);
                  return run;
                }};
  daemon.ssh.insert(
      daemon.ssh.end(),
      {"-o", "ProxyCommand=" + std::string(ORVEL_SSH_TEST_PROXY) + " " + daemon_sock, "orvel"});

  // The user's path: a signed-in CLI whose ProxyCommand is `orvel proxy`, the real relay, and a
  // daemon registered with it.
  orvel::cli::testing::TestRelay real_relay;
  const std::string cli_home = (dir / "cli-home").string();
  orvel::cli::testing::WriteText(cli_home + "/.orvel/config.json",
                                 "{\"apiUrl\":\"" + real_relay.ApiUrl() + "\",\"apiKey\":\"" +
                                     orvel::cli::testing::TestRelay::kKey + "\"}");
  std::shared_ptr<orvel::platform::Process> relayed_daemon;
  if (real_relay.Ok()) {
    orvel::api::Client api(real_relay.ApiUrl(), orvel::cli::testing::TestRelay::kKey);
    if (auto reg = api.RegisterRemote("benchbox")) {
      fs::create_directories(dir / "relayed-home");
      orvel::platform::ProcessOptions options;
      options.argv = {std::string(ORVEL_BUILD_DIR) + "/apps/orvel/orvel", "connect"};
      options.env = {"HOME=" + (dir / "relayed-home").string(),
                     "ORVEL_HEALTH_PORT=0",
                     "ORVEL_RELAY_URL=" + real_relay.Base(),
                     "ORVEL_REMOTE_ID=" + reg->id,
                     "ORVEL_SECRET=" + reg->secret,
                     "ORVEL_WORKSPACE=" + (dir / "work").string()};
      if (auto started = orvel::platform::Process::Start(options)) relayed_daemon = *started;
      for (int i = 0; i < 600; ++i) {
        auto list = api.ListRemotes();
        if (list && !list->empty() && (*list)[0].status == "online") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  Target proxied{"orvel proxy", common};
  proxied.ssh.insert(proxied.ssh.end(), {"-o",
                                         "ProxyCommand=env HOME=" + cli_home + " " +
                                             ORVEL_BUILD_DIR + "/apps/orvel/orvel proxy %h %p",
                                         "orvel-benchbox"});

  double bytes = static_cast<double>(mib) * (1 << 20);
  std::printf("ssh: cat of %ld MiB, best of 3, OpenSSH client, chacha20-poly1305\n", mib);
  int failures = 0;
  struct Direction {
    const char* name;
    std::string remote, in;
  };
  for (const Direction& d : {Direction{"download", "cat " + data, "/dev/null"},
                             Direction{"upload", "cat > /dev/null", data}}) {
    double ref = best(system, d.remote, d.in, "/dev/null");
    double ours = best(orvel, d.remote, d.in, "/dev/null");
    double full = best(daemon, d.remote, d.in, "/dev/null");
    double user = best(proxied, d.remote, d.in, "/dev/null");
    if (ref <= 0 || ours <= 0 || full <= 0 || user <= 0) {
      ++failures;
      continue;
    }
    std::printf(
        "  %-8s system sshd %7.1f MB/s | in-process bridge %7.1f MB/s, ratio %.2f"
        " | daemon via fake relay %7.1f MB/s, ratio %.2f"
        " | orvel proxy via orvel-relay %7.1f MB/s, ratio %.2f\n",
        d.name, bytes / ref / 1e6, bytes / ours / 1e6, ref / ours, bytes / full / 1e6, ref / full,
        bytes / user / 1e6, ref / user);
    const auto rate = [&](double secs) { return fmt::format("{:.1f} MB/s", bytes / secs / 1e6); };
    const std::string sshd = rate(ref) + " (system sshd)";
    orvel::bench::AddFigure(fmt::format("ssh {}, orvel proxy + orvel-relay + daemon", d.name),
                            rate(user), sshd, fmt::format("{:.2f}", ref / user), ">= 0.5");
    orvel::bench::AddFigure(fmt::format("ssh {}, daemon via a fake relay", d.name), rate(full),
                            sshd, fmt::format("{:.2f}", ref / full), "-");
  }

  if (relayed_daemon) {
    (void)relayed_daemon->Terminate();
    relayed_daemon->Wait();
  }
  bridge.reset();
  (void)(*server)->Close();
  kill(sshd, SIGTERM);
  waitpid(sshd, nullptr, 0);
  cleanup();
  return failures == 0 ? 0 : 1;
}
