// The whole terminal path: the OpenSSH client -> ssh_test_proxy -> FakeRelay (the test's side
// of the relay) -> the real `orvel connect` -> its bridge -> its embedded SSH server.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "tests/fakes/fake_relay.h"
#include "tests/integration/ssh/relay_terminals.h"

namespace orvel::ssh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class DaemonSshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvel-ssh-daemon-XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "work");
    auto relay = fakes::FakeRelay::Start();
    ASSERT_TRUE(relay) << relay.error().message();
    relay_ = std::move(*relay);
    ASSERT_EQ(system(("ssh-keygen -q -t ed25519 -N '' -f " + (root_ / "id").string()).c_str()), 0);
    daemon_ = std::make_unique<testing::DaemonProcess>(
        (root_ / "home").string(), (root_ / "work").string(), *relay_, DaemonEnv());
    ASSERT_TRUE(daemon_->started());
    ASSERT_TRUE(relay_->WaitForConnections(1, 30s));
    terminals_ =
        std::make_unique<testing::RelayTerminals>(*relay_, (root_ / "relay.sock").string());
  }

  void TearDown() override {
    terminals_.reset();
    if (daemon_) {
      EXPECT_EQ(daemon_->Stop(), 0);  // an orderly stop, and a clean one under the sanitizers
    }
    if (HasFailure()) fprintf(stderr, "daemon.log:\n%s", logText().c_str());
    relay_.reset();
    fs::remove_all(root_);
  }

  std::string logText() { return readFile(root_ / "home" / ".orvel" / "daemon.log"); }
  virtual std::vector<std::string> DaemonEnv() { return {}; }

  platform::ProcessOptions sshOptions(std::vector<std::string> extra) {
    platform::ProcessOptions o;
    o.argv = {"ssh",
              "-F",
              "/dev/null",
              "-o",
              "BatchMode=yes",
              "-o",
              "StrictHostKeyChecking=accept-new",
              "-o",
              "UserKnownHostsFile=" + (root_ / "known_hosts").string(),
              "-o",
              "IdentitiesOnly=yes",
              "-o",
              "IdentityFile=" + (root_ / "id").string(),
              "-o",
              "LogLevel=ERROR",
              "-o",
              "ProxyCommand=" + terminals_->ProxyCommand()};
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    o.env = {"HOME=" + root_.string()};
    return o;
  }

  fs::path root_;
  std::unique_ptr<fakes::FakeRelay> relay_;
  std::unique_ptr<testing::DaemonProcess> daemon_;
  std::unique_ptr<testing::RelayTerminals> terminals_;
};

TEST_F(DaemonSshTest, CommandThroughRelayAndDaemon) {
  auto r = platform::Run(sshOptions({"me@remote", "echo out; echo err >&2; exit 3"}),
                         Context::Background().WithTimeout(60s));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status.code, 3) << r->err;
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  std::string log = logText();
  EXPECT_NE(log.find(R"("msg":"ssh server started")"), std::string::npos);
  EXPECT_NE(log.find(R"("msg":"ssh/open: session ready","sessionId":"relay-1")"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(root_ / "home" / ".orvel" / "host_key"));
}

TEST_F(DaemonSshTest, SessionSurvivesRelayReconnection) {
  auto options = sshOptions({"me@remote", "read line; echo got $line"});
  options.stdin_mode = platform::StdinMode::kPipe;
  auto client = platform::Process::Start(options);
  ASSERT_TRUE(client) << client.error().message();
  auto& proc = **client;

  // Wait until the command runs (its session is idle, waiting for a line), then lose the link.
  auto end = std::chrono::steady_clock::now() + 30s;
  while (logText().find("handleExec: running") == std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(logText().find("handleExec: running"), std::string::npos);
  // The server's reply to the exec request may still be on its way to the client, and output
  // sent while the link is down is lost (as with the relay), which would break the SSH stream:
  // let the session go quiet first. Only an idle session is expected to survive.
  std::this_thread::sleep_for(500ms);
  relay_->Drop();
  ASSERT_TRUE(relay_->WaitForConnections(2, 30s));

  std::string line = "hello\n";
  ASSERT_EQ(write(proc.StdinFd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  proc.CloseStdin();
  std::string out, err;
  proc.ReadOutput(
      [&](platform::Stream s, std::string_view d) {
        (s == platform::Stream::kStdout ? out : err).append(d);
      },
      std::chrono::steady_clock::now() + 30s);
  auto status = proc.WaitFor(30s);
  if (!status) proc.Kill();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << err;
  EXPECT_EQ(out, "got hello\n");
}

// A daemon whose bridge gives a lost link's sessions half a second to be resumed.
class DaemonSshGraceTest : public DaemonSshTest {
 protected:
  std::vector<std::string> DaemonEnv() override { return {"ORVEL_SSH_LINK_GRACE_MS=500"}; }
};

// The relay lost its side of the session with the link (a relay restart): the daemon ends the
// session, and its command with it, instead of keeping them forever.
TEST_F(DaemonSshGraceTest, SessionNotResumedAfterReconnectionIsEnded) {
  const fs::path pid_file = root_ / "remote.pid";
  auto client = platform::Process::Start(
      sshOptions({"me@remote", "echo $$ > " + pid_file.string() + "; exec sleep 1000"}));
  ASSERT_TRUE(client) << client.error().message();
  int pid = 0;
  auto end = std::chrono::steady_clock::now() + 30s;
  while (pid == 0 && std::chrono::steady_clock::now() < end) {
    const std::string text = readFile(pid_file);
    if (!text.empty() && text.back() == '\n') pid = std::stoi(text);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(pid, 0) << logText();
  relay_->Drop();
  ASSERT_TRUE(relay_->WaitForConnections(2, 30s));

  end = std::chrono::steady_clock::now() + 30s;
  while (kill(pid, 0) == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(kill(pid, 0), 0) << "the session's command still runs";
  EXPECT_NE(logText().find(R"("msg":"ssh session ended","sessionId":"relay-1",)"
                           R"("reason":"relay link lost")"),
            std::string::npos);
  (*client)->Kill();
  (*client)->Wait();
}

}  // namespace
}  // namespace orvel::ssh
