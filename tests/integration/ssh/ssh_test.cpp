// The embedded SSH server and its relay bridge, driven by the real OpenSSH client: ssh runs
// ssh_test_proxy as its ProxyCommand, which hands the byte stream to SshHandler through
// ProxyBridge (the relay's part), and the handler dials the server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "core/base64.h"
#include "core/json.h"
#include "platform/log_file.h"
#include "platform/process.h"
#include "platform/pty.h"
#include "ssh/handler.h"
#include "ssh/server.h"
#include "test_paths.h"
#include "tests/integration/ssh/proxy_bridge.h"

namespace orvel::ssh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kProxy = ORVEL_SSH_TEST_PROXY;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

struct CommandResult {
  std::string out, err;
  int code = -1;
};

CommandResult run(std::vector<std::string> argv, std::vector<std::string> env = {}) {
  platform::ProcessOptions options;
  options.argv = std::move(argv);
  options.env = std::move(env);
  auto r = platform::Run(options, Context::Background().WithTimeout(60s));
  if (!r) return {"", r.error().message(), -1};
  return {r->out, r->err, r->status.code};
}

// Waits until pred() holds, polling; false after the limit (a failure, not a timing check).
template <class F>
bool eventually(F pred, std::chrono::seconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

int countOf(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

class SshTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/orvel-ssh-test-XXXXXX";
    suite_dir_ = mkdtemp(tmpl);
    auto r = run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", suite_dir_ + "/id"});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  static void TearDownTestSuite() { fs::remove_all(suite_dir_); }

  void SetUp() override {
    char tmpl[] = "/tmp/orvel-ssh-XXXXXX";
    dir_ = mkdtemp(tmpl);
    log_path_ = dir_ / "daemon.log";
    log_fd_ = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    log_ = platform::DescriptorLogger({log_fd_});
    key_path_ = dir_ / "home" / ".orvel" / "host_key";
    StartServer();
  }

  void TearDown() override {
    StopServer();
    if (std::getenv("ORVEL_SSH_TEST_SHOWLOG")) std::fprintf(stderr, "%s", logText().c_str());
    log_.reset();
    close(log_fd_);
    fs::remove_all(dir_);
  }

  void StartServer() { StartServer(executor_); }
  void StartServer(Executor& executor) {
    auto server = SshServer::NewSshServer(log_, key_path_, executor);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    bridge_ = std::make_unique<testing::ProxyBridge>(log_, server_->Port(), server_->Peers(),
                                                     executor, (dir_ / "relay.sock").string());
  }

  void StopServer() {
    bridge_.reset();
    if (server_) {
      EXPECT_TRUE(server_->Close());
    }
    server_.reset();
  }

  std::vector<std::string> sshArgs(std::vector<std::string> extra,
                                   std::string host_checking = "accept-new") {
    std::vector<std::string> argv = {
        "ssh",
        "-F",
        "/dev/null",
        "-o",
        "BatchMode=yes",
        "-o",
        "UserKnownHostsFile=" + (dir_ / "known_hosts").string(),
        "-o",
        "StrictHostKeyChecking=" + host_checking,
        "-o",
        "HostKeyAlias=orvel-test",
        "-o",
        "IdentitiesOnly=yes",
        "-o",
        "IdentityFile=" + suite_dir_ + "/id",
        "-o",
        "LogLevel=ERROR",
        "-o",
        "ProxyCommand=" + bridge_->ProxyCommand(kProxy),
    };
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  std::vector<std::string> clientEnv() { return {"HOME=" + dir_.string()}; }

  CommandResult ssh(std::vector<std::string> extra, std::vector<std::string> env = {}) {
    auto e = clientEnv();
    e.insert(e.end(), env.begin(), env.end());
    return run(sshArgs(std::move(extra)), e);
  }

  std::string logText() { return readFile(log_path_); }

  static std::string suite_dir_;
  fs::path dir_;
  fs::path log_path_;
  fs::path key_path_;
  int log_fd_ = -1;
  std::shared_ptr<Logger> log_;
  Executor executor_;
  std::optional<Executor> small_executor_;  // for tests of the thread bound
  std::unique_ptr<SshServer> server_;
  std::unique_ptr<testing::ProxyBridge> bridge_;
};

std::string SshTest::suite_dir_;

TEST_F(SshTest, CommandOutputStreamsAndExitStatus) {
  auto r = ssh({"me@orvel", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");

  auto ok = ssh({"me@orvel", "printf '%s' \"$0\""});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out, "/bin/sh");

  std::string log = logText();
  EXPECT_NE(log.find(R"("msg":"handleSession: started","user":"me")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("msg":"handleExec: command failed","error":"exit status 3")"),
            std::string::npos);
  // The commands' text is a debug record only.
  EXPECT_EQ(log.find("echo out"), std::string::npos) << log;
  EXPECT_EQ(log.find("\"command\""), std::string::npos) << log;
  log_->SetDebug(true);
  EXPECT_EQ(ssh({"me@orvel", "echo out; exit 3"}).code, 3);
  EXPECT_NE(
      logText().find(
          R"("level":"DEBUG","msg":"handleSession: command","command":["echo","out;","exit","3"])"),
      std::string::npos)
      << logText();
}

TEST_F(SshTest, LargeOutputArrivesInOrderInBoundedChunks) {
  auto r = ssh({"me@orvel", "seq 1 20000"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string want;
  for (int i = 1; i <= 20000; ++i) want += std::to_string(i) + "\n";
  ASSERT_GE(want.size(), 100000u);
  EXPECT_EQ(r.out, want);

  auto chunks = bridge_->ChunkSizes(bridge_->LastSessionId());
  size_t total = 0;
  for (size_t c : chunks) {
    EXPECT_GT(c, 0u);
    EXPECT_LE(c, kOutputChunk);
    total += c;
  }
  EXPECT_GT(total, want.size());  // the encrypted stream carries it all
  EXPECT_GE(chunks.size(), 4u);
}

TEST_F(SshTest, ConcurrentClientsEachGetTheirOwnSession) {
  constexpr int kClients = 10;
  std::vector<CommandResult> results(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      results[i] = ssh({"me@orvel", "echo client-" + std::to_string(i) + "; seq 1 5000 | wc -l"});
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(results[i].code, 0) << results[i].err;
    EXPECT_EQ(results[i].out, "client-" + std::to_string(i) + "\n5000\n");
  }
}

TEST_F(SshTest, ClientEnvironmentNeverReachesTheCommand) {
  auto r = ssh({"-o", "SendEnv=ORVEL_SSH_TEST_VAR", "-o", "SetEnv=ORVEL_SSH_TEST_SET=x", "me@orvel",
                "echo \"[$ORVEL_SSH_TEST_VAR][$ORVEL_SSH_TEST_SET]\""},
               {"ORVEL_SSH_TEST_VAR=leaked"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "[][]\n");
}

TEST_F(SshTest, ShellWithoutTerminalIsRefused) {
  auto r = ssh({"-T", "me@orvel"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out, "PTY required for interactive sessions\r\n");
}

TEST_F(SshTest, SftpSubsystemIsRefused) {
  auto r = ssh({"-s", "me@orvel", "sftp"});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("subsystem request failed"), std::string::npos) << r.err;
}

// Reads from fd into buf until needle shows up after offset `from`; false at the limit.
bool readUntil(int fd, std::string& buf, const std::string& needle, size_t from = 0) {
  auto end = std::chrono::steady_clock::now() + 20s;
  while (buf.find(needle, from) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char tmp[4096];
    ssize_t n = read(fd, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
  return true;
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 1000);
      continue;
    }
    ASSERT_GT(n, 0);
    s.remove_prefix(static_cast<size_t>(n));
  }
}

TEST_F(SshTest, InteractiveShellOnTerminalFollowsResize) {
  // The client itself runs on a terminal of ours, so resizing that terminal makes it send a
  // window change, as it would for a user.
  platform::PtyOptions options;
  auto argv = sshArgs({"-tt", "me@orvel"});
  options.path = "/usr/bin/ssh";
  options.argv = argv;
  options.env = clientEnv();
  options.env.push_back("TERM=vt100");
  options.size = {30, 100};
  auto client = platform::StartOnPty(options);
  ASSERT_TRUE(client) << client.error().message();
  int master = client->master_fd;
  std::string out;

  writeAll(master, "stty size; echo TERM=$TERM; echo TTY=$(tty | cut -c1-8)\n");
  EXPECT_TRUE(readUntil(master, out, "30 100")) << out;
  EXPECT_TRUE(readUntil(master, out, "TERM=vt100")) << out;
  EXPECT_TRUE(readUntil(master, out, "TTY=/dev/pts")) << out;

  ASSERT_TRUE(platform::SetPtySize(master, {40, 120}));
  size_t mark = out.size();
  // The client sends the window change when it notices SIGWINCH; ask until the shell sees it.
  bool resized = eventually(
      [&] {
        writeAll(master, "stty size\n");
        std::string more;
        pollfd p{master, POLLIN, 0};
        while (poll(&p, 1, 200) > 0) {
          char tmp[4096];
          ssize_t n = read(master, tmp, sizeof tmp);
          if (n <= 0) break;
          out.append(tmp, static_cast<size_t>(n));
        }
        return out.find("40 120", mark) != std::string::npos;
      },
      20s);
  EXPECT_TRUE(resized) << out;

  writeAll(master, "exit 7\n");
  std::string rest;
  readUntil(master, rest, "\x01never");  // read to the end of the client's output
  const platform::ExitStatus status = client->process->Wait();
  close(master);
  EXPECT_EQ(status.ToString(), "exit status 0");  // an interactive session ends with 0 whatever
                                                  // the shell says

  std::string log = logText();
  EXPECT_NE(log.find(R"("msg":"handleSession: PTY requested","term":"vt100","rows":30,"cols":100)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("msg":"handleSession: exiting","waitError":"exit status 7","exitCode":7)"),
            std::string::npos)
      << log;
}

TEST_F(SshTest, CommandOnTerminalEndsWithStatusZero) {
  auto r = ssh({"-tt", "me@orvel", "tty; echo TERM=$TERM; exit 5"}, {"TERM=xterm"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("/dev/pts/"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("TERM=xterm\r\n"), std::string::npos) << r.out;
  EXPECT_NE(logText().find(R"("msg":"handleSession: shell started","shell":"/bin/sh")"),
            std::string::npos);
}

TEST_F(SshTest, CommandKilledBySignalIsReportedInLowerCase) {
  // On a terminal the session still ends with 0; the log names the signal as every other
  // wait does. Without a terminal the client gets the shell's 128 + signal.
  auto on_pty = ssh({"-tt", "me@orvel", "kill -TERM $$"});
  EXPECT_EQ(on_pty.code, 0) << on_pty.err;
  EXPECT_NE(logText().find(
                R"("msg":"handleSession: exiting","waitError":"signal: terminated","exitCode":-1)"),
            std::string::npos)
      << logText();
  auto plain = ssh({"me@orvel", "kill -HUP $$"});
  EXPECT_EQ(plain.code, 128 + 1) << plain.err;
  EXPECT_NE(logText().find(R"("msg":"handleExec: command failed","error":"signal: hangup")"),
            std::string::npos)
      << logText();
}

TEST_F(SshTest, ConnectionBeyondTheThreadBoundIsRefusedUntilOneEnds) {
  StopServer();
  Executor::Limits limits;
  limits.max_dedicated = 3;  // the accept loop, the bridge's poller and one session
  small_executor_.emplace(limits);
  StartServer(*small_executor_);

  platform::ProcessOptions options;
  options.argv = sshArgs({"me@orvel", "echo up; exec sleep 1000"});
  options.env = clientEnv();
  auto first = platform::Process::Start(options);
  ASSERT_TRUE(first) << first.error().message();
  std::string out;
  EXPECT_TRUE(eventually([&] {
    (*first)->ReadOutput([&](platform::Stream, std::string_view d) { out.append(d); },
                         platform::Process::Clock::now() + 50ms);
    return out.find("up\n") != std::string::npos;
  }));
  ASSERT_NE(out.find("up\n"), std::string::npos) << out << logText();

  // A refused connection is closed at once: the bridge reads its end. (An ssh client behind
  // the test bridge would wait for a banner forever.)
  jsonrpc::JsonRpcRequest open;
  open.id = "1";
  open.method = "ssh/open";
  open.params = R"({"sessionId":"over"})";
  auto opened = bridge_->handler().Handle(Context::Background(), open);
  ASSERT_TRUE(opened && !opened->error);
  EXPECT_TRUE(eventually([&] {
    return logText().find(R"("msg":"ssh readLoop: ended","sessionId":"over","error":"EOF")") !=
           std::string::npos;
  })) << logText();
  EXPECT_NE(logText().find(R"("level":"WARN","msg":"ssh connection refused","remote":"127.0.0.1:)"),
            std::string::npos)
      << logText();
  EXPECT_NE(logText().find(R"x("error":"too many threads (3)")x"), std::string::npos);

  ASSERT_TRUE((*first)->Kill());
  (*first)->Wait();
  // The session's thread ends with its client, and the next connection is served.
  EXPECT_TRUE(eventually([&] { return ssh({"me@orvel", "true"}).code == 0; }));
}

TEST_F(SshTest, CommandDiesWithItsConnection) {
  fs::path pid_file = dir_ / "remote.pid";
  platform::ProcessOptions options;
  options.argv = sshArgs({"me@orvel", "echo $$ > " + pid_file.string() + "; exec sleep 1000"});
  options.env = clientEnv();
  auto client = platform::Process::Start(options);
  ASSERT_TRUE(client) << client.error().message();
  int pid = 0;
  ASSERT_TRUE(eventually([&] {
    std::string text = readFile(pid_file);
    if (text.empty() || text.back() != '\n') return false;
    pid = std::stoi(text);
    return true;
  }));
  ASSERT_EQ(kill(pid, 0), 0);
  (*client)->Kill();  // the client and its ProxyCommand vanish without a goodbye
  (*client)->Wait();
  EXPECT_TRUE(eventually([&] { return kill(pid, 0) != 0; }));
}

// A one-shot HTTP server on a loopback port.
class TinyHttpServer {
 public:
  TinyHttpServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      readUntil(c, req, "\r\n\r\n");
      std::string body = "hello through the tunnel";
      std::string resp =
          "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
      close(c);
    });
  }
  ~TinyHttpServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(SshTest, LocalForwardingReachesLocalHttpServer) {
  TinyHttpServer http;
  int local = testing::FreeLoopbackPort();
  platform::ProcessOptions options;
  options.argv =
      sshArgs({"-N", "-o", "ExitOnForwardFailure=yes", "-L",
               "127.0.0.1:" + std::to_string(local) + ":127.0.0.1:" + std::to_string(http.port()),
               "me@orvel"});
  options.env = clientEnv();
  auto client = platform::Process::Start(options);
  ASSERT_TRUE(client) << client.error().message();

  std::string response;
  bool got = eventually([&] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(local));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return false;
    }
    std::string req = "GET / HTTP/1.0\r\nHost: x\r\n\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    readUntil(fd, response, "\x01never");
    close(fd);
    return true;
  });
  (*client)->Kill();
  (*client)->Wait();
  ASSERT_TRUE(got);
  EXPECT_NE(response.find("200 OK"), std::string::npos) << response;
  EXPECT_NE(response.find("hello through the tunnel"), std::string::npos) << response;
}

TEST_F(SshTest, ForwardingToRefusedDestinationRejectsTheChannel) {
  int closed = testing::FreeLoopbackPort();
  auto r = ssh({"-W", "127.0.0.1:" + std::to_string(closed), "me@orvel"});
  EXPECT_EQ(r.code, 255);
  EXPECT_NE(r.err.find("forwarding failed"), std::string::npos) << r.err;
  EXPECT_NE(logText().find("connection refused"), std::string::npos);
}

TEST_F(SshTest, HostKeyIsCreatedPrivateAndStableAcrossRestarts) {
  struct stat st;
  ASSERT_EQ(stat(key_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(key_path_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string key = readFile(key_path_);
  EXPECT_EQ(key.rfind("-----BEGIN OPENSSH PRIVATE KEY-----\n", 0), 0u);
  auto pub = run({"ssh-keygen", "-y", "-f", key_path_.string()});
  EXPECT_EQ(pub.out.rfind("ssh-ed25519 ", 0), 0u) << pub.err;
  auto fingerprint = run({"ssh-keygen", "-l", "-f", key_path_.string()});
  EXPECT_NE(fingerprint.out.find("  (ED25519)\n"), std::string::npos)  // an empty comment
      << fingerprint.out;

  ASSERT_EQ(ssh({"me@orvel", "true"}).code, 0);  // records the host key
  int first_port = server_->Port();
  StopServer();
  StartServer();
  EXPECT_NE(server_->Port(), first_port);
  EXPECT_EQ(readFile(key_path_), key);
  auto strict = run(sshArgs({"me@orvel", "echo again"}, "yes"), clientEnv());
  EXPECT_EQ(strict.code, 0) << strict.err;
  EXPECT_EQ(strict.out, "again\n");
}

TEST_F(SshTest, UnusableHostKeyFileStopsStartAndIsKept) {
  StopServer();
  auto key = [&](std::vector<std::string> argv) {
    fs::remove(key_path_);
    auto r = run(argv);
    EXPECT_EQ(r.code, 0) << r.err;
    return readFile(key_path_);
  };
  struct Case {
    std::string name;
    std::string content;
  };
  std::vector<Case> cases = {
      {"not a key", "this is no private key\n"},
      {"empty", ""},
      {"encrypted",
       key({"ssh-keygen", "-q", "-t", "ed25519", "-N", "secret", "-f", key_path_.string()})},
      // Imports without error in libssh 0.10 and then cannot sign.
      {"ed25519 pkcs8",
       key({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key_path_.string()})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(key_path_, c.content);
    auto server = SshServer::NewSshServer(log_, key_path_, executor_);
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().message().rfind("parse host key: ", 0), 0u)
        << server.error().message();
    EXPECT_EQ(readFile(key_path_), c.content);
  }

  // An administrator's ECDSA key in PEM is used as it is.
  std::string ecdsa =
      key({"ssh-keygen", "-q", "-t", "ecdsa", "-m", "PEM", "-N", "", "-f", key_path_.string()});
  StartServer();
  auto r = ssh({"-o", "HostKeyAlgorithms=ecdsa-sha2-nistp256", "me@orvel", "echo ecdsa"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ecdsa\n");
  EXPECT_EQ(readFile(key_path_), ecdsa);
}

TEST_F(SshTest, ConnectionNotDialedByTheBridgeGetsNoBanner) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(server_->Port()));
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(fd);
  EXPECT_EQ(got, "");
  EXPECT_NE(
      logText().find(R"("level":"WARN","msg":"ssh connection rejected: not opened by the bridge")"),
      std::string::npos)
      << logText();
  // The bridge's own connections still work.
  EXPECT_EQ(ssh({"me@orvel", "true"}).code, 0);
}

// SshHandler's answers, driven directly with a notifier that records what it is given.
class SshHandlerTest : public SshTest {
 protected:
  void SetUp() override {
    SshTest::SetUp();
    handler_ = makeHandler({});
  }
  std::unique_ptr<SshHandler> makeHandler(SshBridgeLimits limits) {
    return std::make_unique<SshHandler>(
        log_, server_->Port(),
        [this](std::string_view method, const boost::json::value& params) -> Status {
          std::lock_guard lock(mu_);
          if (down_) return Failf("not connected");
          EXPECT_EQ(method, "ssh/output");
          const auto& o = params.as_object();
          EXPECT_EQ(o.size(), 2u);
          std::string id(o.at("sessionId").as_string());
          output_[id] += *Base64Decode(std::string(o.at("data").as_string()));
          cv_.notify_all();
          return Ok();
        },
        server_->Peers(), executor_, ResponseSender{}, limits);
  }
  void TearDown() override {
    handler_.reset();
    SshTest::TearDown();
  }

  jsonrpc::JsonRpcResponse call(std::string method, std::string params) {
    jsonrpc::JsonRpcRequest req;
    req.id = "7";
    req.method = std::move(method);
    req.params = std::move(params);
    auto r = handler_->Handle(Context::Background(), req);
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(r->id, "7");
    return *r;
  }
  std::string encode(const jsonrpc::JsonRpcResponse& r) { return *jsonrpc::EncodeResponse(r); }
  // Read loops of the session that have stopped: on EOF, or on seeing the cancel first when
  // ssh/close comes in while the loop is still handing over output.
  int loopsStopped(const std::string& id) {
    std::string log = logText();
    return countOf(log, R"("msg":"ssh readLoop: ended","sessionId":")" + id + "\"") +
           countOf(log, R"("msg":"ssh readLoop: context cancelled","sessionId":")" + id + "\"");
  }

  bool waitOutput(const std::string& id, const std::string& needle) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return output_[id].find(needle) != std::string::npos; });
  }

  std::unique_ptr<SshHandler> handler_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool down_ = false;
  std::map<std::string, std::string> output_;
};

TEST_F(SshHandlerTest, AnswersBadRequests) {
  struct Case {
    std::string method, params, want;
  };
  std::vector<Case> cases = {
      {"ssh/open", "",
       R"({"code":-32602,"message":"invalid params: unexpected end of JSON input"})"},
      {"ssh/open", "{}", R"({"code":-32602,"message":"sessionId is required"})"},
      {"ssh/open", R"({"sessionId":""})", R"({"code":-32602,"message":"sessionId is required"})"},
      {"ssh/open", R"({"sessionId":5})",
       R"({"code":-32602,"message":"invalid params: json: cannot unmarshal number into field sessionId of type string"})"},
      {"ssh/data", "[]",
       R"({"code":-32602,"message":"invalid params: json: cannot unmarshal array into value of type SshDataParams"})"},
      {"ssh/data", R"({"sessionId":"nope","data":""})",
       R"({"code":-32000,"message":"session not found"})"},
      {"ssh/close", R"({"sessionId":"nope"})", R"({"code":-32000,"message":"session not found"})"},
      {"ssh/resize", R"({"sessionId":"x"})",
       R"({"code":-32601,"message":"unknown ssh method: ssh/resize"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    EXPECT_EQ(encode(call(c.method, c.params)),
              R"({"jsonrpc":"2.0","id":7,"error":)" + c.want + "}");
  }
  EXPECT_EQ(handler_->SessionCount(), 0u);
  EXPECT_EQ(logText().find("ssh/open: dialing"), std::string::npos);

  // A server that is not there.
  int port = testing::FreeLoopbackPort();
  SshHandler orphan(
      log_, port, [](std::string_view, const boost::json::value&) { return Ok(); },
      server_->Peers(), executor_);
  jsonrpc::JsonRpcRequest req;
  req.id = "8";
  req.method = "ssh/open";
  req.params = R"({"sessionId":"x"})";
  auto r = orphan.Handle(Context::Background(), req);
  ASSERT_TRUE(r && r->error);
  EXPECT_EQ(r->error->code, jsonrpc::kServerError);
  EXPECT_EQ(r->error->message, "failed to connect to ssh server: dial tcp 127.0.0.1:" +
                                   std::to_string(port) + ": connect: connection refused");
  EXPECT_NE(logText().find(R"("level":"ERROR","msg":"ssh/open: dial failed","sessionId":"x")"),
            std::string::npos);
  EXPECT_EQ(orphan.SessionCount(), 0u);
}

TEST_F(SshHandlerTest, SessionLifecycle) {
  auto opened = call("ssh/open", R"({"sessionId":"a","shell":"bash"})");
  EXPECT_EQ(encode(opened), R"({"jsonrpc":"2.0","id":7,"result":{"status":"opened"}})");
  ASSERT_TRUE(waitOutput("a", "SSH-2.0-"));  // the server's version line

  EXPECT_EQ(call("ssh/data", R"({"sessionId":"a","data":""})").result, R"({"status":"ok"})");
  EXPECT_EQ(countOf(logText(), "ssh/data: forwarded"), 0);

  // Not base64: the text itself is written, here a client version line the server accepts.
  auto raw = call("ssh/data", R"({"sessionId":"a","data":"SSH-2.0-raw_test\r\n"})");
  EXPECT_EQ(raw.result, R"({"status":"ok"})");
  std::string log = logText();
  EXPECT_NE(
      log.find(
          R"("level":"WARN","msg":"ssh/data: base64 decode failed, using raw","sessionId":"a")"),
      std::string::npos);
  // Per-chunk records stay out of daemon.log unless debug records are asked for.
  EXPECT_EQ(countOf(log, "ssh/data: forwarded"), 0);
  ASSERT_TRUE(waitOutput("a", "curve25519"));  // its key exchange offer followed
  log_->SetDebug(true);
  EXPECT_EQ(call("ssh/data", R"({"sessionId":"a","data":")" + Base64Encode("ab") + "\"}").result,
            R"({"status":"ok"})");
  EXPECT_NE(
      logText().find(R"("level":"DEBUG","msg":"ssh/data: forwarded","sessionId":"a","bytes":2)"),
      std::string::npos);

  // The server going away ends the read loop; the entry stays until ssh/close.
  EXPECT_TRUE(server_->Close());
  ASSERT_TRUE(eventually([&] {
    return logText().find(R"("msg":"ssh readLoop: ended","sessionId":"a")") != std::string::npos;
  }));
  EXPECT_EQ(handler_->SessionCount(), 1u);
  EXPECT_EQ(call("ssh/close", R"({"sessionId":"a"})").result, R"({"status":"closed"})");
  EXPECT_EQ(encode(call("ssh/close", R"({"sessionId":"a"})")),
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"session not found"}})");
  EXPECT_EQ(handler_->SessionCount(), 0u);
}

TEST_F(SshHandlerTest, CloseEndsTheReadLoop) {
  call("ssh/open", R"({"sessionId":"c"})");
  ASSERT_TRUE(waitOutput("c", "SSH-2.0-"));
  EXPECT_EQ(call("ssh/close", R"({"sessionId":"c"})").result, R"({"status":"closed"})");
  EXPECT_TRUE(eventually([&] { return loopsStopped("c") == 1; }));
  EXPECT_EQ(encode(call("ssh/data", R"({"sessionId":"c","data":"eA=="})")),
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"session not found"}})");
}

TEST_F(SshHandlerTest, OutputWhileRelayIsDownIsDroppedAndSessionGoesOn) {
  {
    std::lock_guard lock(mu_);
    down_ = true;
  }
  call("ssh/open", R"({"sessionId":"b"})");
  ASSERT_TRUE(eventually([&] {
    return logText().find(
               R"("level":"WARN","msg":"ssh readLoop: notify failed","sessionId":"b")") !=
           std::string::npos;
  }));
  EXPECT_NE(logText().find(R"("error":"not connected")"), std::string::npos);
  {
    std::lock_guard lock(mu_);
    down_ = false;
    EXPECT_EQ(output_["b"], "");  // the version line was lost
  }
  call("ssh/data", R"({"sessionId":"b","data":")" + Base64Encode("SSH-2.0-test\r\n") + "\"}");
  EXPECT_TRUE(waitOutput("b", "curve25519"));
}

TEST_F(SshHandlerTest, RepeatedOpenClosesTheDisplacedConnection) {
  call("ssh/open", R"({"sessionId":"d"})");
  ASSERT_TRUE(waitOutput("d", "SSH-2.0-"));
  call("ssh/open", R"({"sessionId":"d"})");
  EXPECT_EQ(handler_->SessionCount(), 1u);
  ASSERT_TRUE(eventually([&] { return loopsStopped("d") == 1; }));
  // The newest connection is the live one.
  call("ssh/data", R"({"sessionId":"d","data":")" + Base64Encode("SSH-2.0-test\r\n") + "\"}");
  EXPECT_TRUE(waitOutput("d", "curve25519"));
  EXPECT_EQ(countOf(logText(), R"("msg":"ssh readLoop: started","sessionId":"d")"), 2);
}

// Descriptors this process has open: both ends of the bridge, and what the server keeps for
// each connection.
int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(SshHandlerTest, EndedSessionsLeaveNoDescriptorOpen) {
  int before = openDescriptors();
  // A key exchange that fails on a bad packet hangs up at once, without waiting for another
  // connection to come in.
  call("ssh/open", R"({"sessionId":"k"})");
  ASSERT_TRUE(waitOutput("k", "SSH-2.0-"));
  EXPECT_EQ(call("ssh/data", R"({"sessionId":"k","data":")" +
                                 Base64Encode("SSH-2.0-test\r\n" + std::string(64, '\xff')) + "\"}")
                .result,
            R"({"status":"ok"})");
  ASSERT_TRUE(eventually([&] {
    return logText().find(R"("msg":"ssh readLoop: ended","sessionId":"k","error":"EOF")") !=
           std::string::npos;
  })) << logText();
  EXPECT_NE(logText().find(R"("level":"ERROR","msg":"ssh connection failed")"), std::string::npos);
  EXPECT_EQ(call("ssh/close", R"({"sessionId":"k"})").result, R"({"status":"closed"})");

  // A closed session's descriptors go with its read loop, on both sides, with no later
  // ssh/open.
  call("ssh/open", R"({"sessionId":"c"})");
  ASSERT_TRUE(waitOutput("c", "SSH-2.0-"));
  EXPECT_EQ(call("ssh/close", R"({"sessionId":"c"})").result, R"({"status":"closed"})");
  EXPECT_TRUE(eventually([&] { return openDescriptors() == before; }, 5s))
      << openDescriptors() << " descriptors, " << before << " before";
}

// After the relay link is lost, the sessions the relay resumes within the grace time go on;
// the others are ended and their connections closed. Sessions of the new link are not touched.
TEST_F(SshHandlerTest, LostLinkEndsTheSessionsTheRelayDoesNotResume) {
  handler_.reset();
  handler_ = makeHandler({.link_grace = 1s});
  for (std::string id : {"gone", "kept"}) {
    call("ssh/open", R"({"sessionId":")" + id + "\"}");
    ASSERT_TRUE(waitOutput(id, "SSH-2.0-"));
  }
  handler_->LinkLost();
  call("ssh/open", R"({"sessionId":"new"})");
  EXPECT_EQ(
      call("ssh/data", R"({"sessionId":"kept","data":")" + Base64Encode("SSH-2.0-test\r\n") + "\"}")
          .result,
      R"({"status":"ok"})");

  ASSERT_TRUE(eventually([&] { return loopsStopped("gone") == 1; })) << logText();
  EXPECT_NE(
      logText().find(R"("msg":"ssh session ended","sessionId":"gone","reason":"relay link lost")"),
      std::string::npos);
  EXPECT_EQ(encode(call("ssh/data", R"({"sessionId":"gone","data":"eA=="})")),
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"session not found"}})");
  EXPECT_TRUE(waitOutput("kept", "curve25519"));  // its server answered the resumed stream
  std::this_thread::sleep_for(1500ms);            // past the grace time once more
  EXPECT_EQ(handler_->SessionCount(), 2u);
  EXPECT_EQ(loopsStopped("kept") + loopsStopped("new"), 0);
}

TEST_F(SshHandlerTest, IdleSessionIsEnded) {
  handler_.reset();
  handler_ = makeHandler({.idle = 300ms});
  call("ssh/open", R"({"sessionId":"quiet"})");
  ASSERT_TRUE(eventually([&] { return loopsStopped("quiet") == 1; })) << logText();
  EXPECT_NE(logText().find(R"("msg":"ssh session ended","sessionId":"quiet","reason":"idle")"),
            std::string::npos);
  EXPECT_EQ(handler_->SessionCount(), 0u);
}

}  // namespace
}  // namespace orvel::ssh
