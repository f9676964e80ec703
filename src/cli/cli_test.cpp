// The command bodies run in-process with a temporary HOME, against the real orvel-relay
// program or, where an answer the relay never gives is needed, a small fake API.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "api/client.h"
#include "cli/auth.h"
#include "cli/callback_server.h"
#include "cli/remote.h"
#include "cli/ssh_client.h"
#include "cli/test_relay.h"
#include "cli/text.h"
#include "core/json.h"
#include "platform/http_client.h"
#include "platform/test_http_server.h"
#include "platform/test_support.h"
#include "state/state.h"

namespace orvel::cli {
namespace {

namespace fs = std::filesystem;
using platform::testing::LocalHttpServer;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadText;
using ::testing::StartsWith;
using testing::TempHome;
using testing::TestRelay;
using testing::WriteText;

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(relay_->Ok()) << relay_->Log(); }

  void SignIn() { home_.SignIn(relay_->ApiUrl(), TestRelay::kKey); }
  std::string Config() { return ReadText(home_.Orvel("config.json")); }
  static std::string Error(const Status& st) { return st ? "" : st.error().message(); }

  // One relay per test, so that each starts without remotes.
  std::unique_ptr<TestRelay> relay_ = std::make_unique<TestRelay>();
  TempHome home_;
  std::ostringstream out_;
};

TEST_F(CliTest, LoginWithAKeyStoresOnlyAKeyTheApiAccepts) {
  struct Case {
    std::string key;
    std::string error;
  };
  const Case cases[] = {
      {"sk_live_123", "invalid API key (should start with 'orvel_')"},
      {"orvel_not-a-key-of-this-relay", "API key verification failed: API error 401: unauthorized"},
      {TestRelay::kKey, ""},
  };
  const std::string before = "{\"apiUrl\":\"" + relay_->ApiUrl() + "\"}";
  for (const Case& c : cases) {
    WriteText(home_.Orvel("config.json"), before);
    std::ostringstream out;
    auto config = state::LoadCliConfig();
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(Error(LoginWithKey(*config, c.key, out)), c.error) << c.key;
    if (c.error.empty()) {
      EXPECT_EQ(out.str(), "  ✓ Authenticated successfully!\n");
      EXPECT_EQ(state::LoadCliConfig()->api_key, c.key);
    } else {
      EXPECT_EQ(Config(), before) << "a failed sign-in leaves the file as it was";
    }
  }
}

TEST_F(CliTest, LogoutEmptiesTheKeyAndKeepsTheApiUrl) {
  SignIn();
  ASSERT_TRUE(Logout(out_).has_value());
  EXPECT_EQ(out_.str(), "  ✓ Logged out\n");
  auto config = state::LoadCliConfig();
  EXPECT_EQ(config->api_url, relay_->ApiUrl());
  EXPECT_EQ(config->api_key, "");
}

// Root writes through any permission, but not past the file size limit: with it at zero the
// save fails while the key stays on disk.
TEST_F(CliTest, LogoutReportsAFailureToSave) {
  SignIn();
  const std::string before = Config();
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit none = saved;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  Status st = Logout(out_);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("file too large"));
  EXPECT_THAT(out_.str(), Not(HasSubstr("Logged out")));
  EXPECT_EQ(Config(), before);
}

TEST_F(CliTest, WhoamiShowsTheStartOfTheKey) {
  ASSERT_TRUE(Whoami(out_).has_value());
  EXPECT_EQ(out_.str(), "  Not authenticated. Run: orvel auth login\n");
  SignIn();
  out_.str("");
  ASSERT_TRUE(Whoami(out_).has_value());
  EXPECT_EQ(out_.str(), "\n  Authentication\n\n  API Key: orvel_cli-test...\n  API URL: " +
                            relay_->ApiUrl() + "\n\n");
}

// The browser's side of the sign-in: what the service's page does once the user approved.
struct Callback {
  int status = 0;
  std::string body;
};
Callback call(const std::string& url) {
  auto res = platform::HttpFetch({.url = url});
  if (!res) return {0, res.error().message()};
  return {res->status, res->body};
}

TEST_F(CliTest, BrowserLoginTakesTheKeyOfTheFirstValidCallback) {
  home_.SignIn(relay_->ApiUrl(), "");
  std::vector<Callback> answers;
  std::string opened;
  std::thread browser;
  BrowserLoginOptions options;
  options.open_url = [&](const std::string& url) -> Status {
    opened = url;
    browser = std::thread([&, url] {
      const std::string port =
          url.substr(url.find("port=") + 5, url.find('&') - url.find("port=") - 5);
      const std::string state = url.substr(url.find("state=") + 6);
      const std::string cb = "http://127.0.0.1:" + port;
      answers.push_back(call(cb + "/callback?state=" + std::string(32, '0') + "&key=orvel_x"));
      answers.push_back(call(cb + "/callback?state=" + state));
      answers.push_back(call(cb + "/elsewhere?state=" + state + "&key=orvel_x"));
      answers.push_back(call(cb + "/callback?state=" + state + "&key=" + TestRelay::kKey));
    });
    return Ok();
  };
  Status st = LoginWithBrowser(*state::LoadCliConfig(), out_, options);
  browser.join();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_THAT(opened, StartsWith(relay_->Base() + "/auth/cli-callback?port="));
  EXPECT_EQ(opened.size() - opened.find("&state=") - 7, 32u);
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0].status, 400);
  EXPECT_EQ(answers[0].body, "Invalid state");
  EXPECT_EQ(answers[1].status, 400);
  EXPECT_EQ(answers[1].body, "Missing key");
  EXPECT_EQ(answers[2].status, 404);
  EXPECT_EQ(answers[3].status, 200);
  EXPECT_THAT(answers[3].body, HasSubstr("Authenticated"));
  EXPECT_THAT(answers[3].body, HasSubstr("You can close this tab and return to the terminal."));
  EXPECT_EQ(state::LoadCliConfig()->api_key, TestRelay::kKey);
  EXPECT_EQ(out_.str(),
            "\n  Opening browser to sign in...\n\n"
            "  Waiting for authentication (5 min timeout)...\n"
            "\n  ✓ Authenticated successfully!\n\n");
}

TEST_F(CliTest, BrowserLoginFailuresLeaveTheConfigurationAlone) {
  home_.SignIn(relay_->ApiUrl(), "");
  const std::string before = Config();
  // Nobody calls back; the opener fails, so the address is printed.
  BrowserLoginOptions quiet{
      .timeout = std::chrono::milliseconds(300),
      .open_url = [](const std::string&) { return Status(Fail(Errorf("no"))); }};
  EXPECT_EQ(Error(LoginWithBrowser(*state::LoadCliConfig(), out_, quiet)),
            "login timed out — try again or use: orvel auth login --api-key <key>");
  EXPECT_THAT(out_.str(), HasSubstr("  Could not open browser automatically.\n"
                                    "  Open this URL manually:\n\n  " +
                                    relay_->Base() + "/auth/cli-callback?port="));

  // A key the API refuses.
  std::thread browser;
  BrowserLoginOptions refused;
  refused.open_url = [&](const std::string& url) -> Status {
    browser = std::thread([url] {
      const std::string port =
          url.substr(url.find("port=") + 5, url.find('&') - url.find("port=") - 5);
      call("http://127.0.0.1:" + port + "/callback?state=" + url.substr(url.find("state=") + 6) +
           "&key=orvel_refused");
    });
    return Ok();
  };
  EXPECT_EQ(Error(LoginWithBrowser(*state::LoadCliConfig(), out_, refused)),
            "API key verification failed: API error 401: unauthorized");
  browser.join();
  EXPECT_EQ(Config(), before);
}

TEST(ConstantTimeEquals, ComparesWholeValues) {
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "ab"));
  EXPECT_FALSE(ConstantTimeEquals("", "a"));
  EXPECT_TRUE(ConstantTimeEquals("", ""));
}

TEST_F(CliTest, CommandsNeedASignInAndARemoteFile) {
  std::istringstream in("y\n");
  EXPECT_EQ(Error(RemoteInit(out_)), kNotAuthenticated);
  EXPECT_EQ(Error(RemoteList(out_)), kNotAuthenticated);
  EXPECT_EQ(Error(RemoteRefresh(out_)), kNoRemote);
  EXPECT_EQ(Error(RemoteUnregister(in, out_)), kNoRemote);
  EXPECT_EQ(Error(McpConfig(out_)), kNotAuthenticated);
  EXPECT_EQ(Error(SshCommand("x", out_)), kNotAuthenticated);
  EXPECT_EQ(Error(RunProxy("orvel-x", "22")), "not authenticated");
  SignIn();
  EXPECT_EQ(Error(McpConfig(out_)), kNoRemote);
  EXPECT_EQ(Error(RemoteRefresh(out_)), kNoRemote);
  WriteText(home_.Orvel("config.json"), "{");
  EXPECT_EQ(Error(RemoteInit(out_)), "unexpected end of JSON input");
}

TEST_F(CliTest, InitRegistersANewRemoteEachTimeAndListShowsThem) {
  SignIn();
  ASSERT_TRUE(RemoteList(out_).has_value());
  EXPECT_EQ(out_.str(), "\n  No remotes registered. Run: orvel remote init\n\n");

  ASSERT_TRUE(RemoteInit(out_).has_value()) << out_.str();
  const std::string first = ReadText(home_.Orvel("remote.json"));
  out_.str("");
  ASSERT_TRUE(RemoteInit(out_).has_value());
  auto remote = state::LoadRemoteConfig();
  ASSERT_TRUE(remote.has_value());
  EXPECT_NE(ReadText(home_.Orvel("remote.json")), first);
  EXPECT_EQ(remote->relay_url, relay_->Base());
  EXPECT_EQ(remote->workspace, fs::current_path().string());
  EXPECT_FALSE(remote->secret.empty());
  EXPECT_THAT(out_.str(), StartsWith("  Registering this machine as \""));
  EXPECT_THAT(out_.str(),
              HasSubstr("\"...\n  ✓ Remote registered successfully!\n\n  Remote ID: " +
                        remote->remote_id + "\n  Relay URL: " + relay_->Base() + "\n\n"));
  // The block went in once, though both registrations asked for it.
  const std::string ssh = ReadText(home_.path() + "/.ssh/config");
  EXPECT_EQ(ssh.find("Host orvel-*"), ssh.rfind("Host orvel-*"));

  out_.str("");
  ASSERT_TRUE(RemoteList(out_).has_value());
  std::string host(256, '\0');
  ::gethostname(host.data(), host.size());
  host.resize(host.find('\0'));
  const std::string row = "  " + PadRight(host, 20) + " machine      offline    -\n";
  EXPECT_EQ(out_.str(),
            "\n  Remotes\n\n  NAME                 TYPE         STATUS     CAPABILITIES\n" + row +
                row + "\n");
}

TEST_F(CliTest, RefreshRewritesTheRelayUrlOfARemoteTheApiStillKnows) {
  SignIn();
  ASSERT_TRUE(RemoteInit(out_).has_value());
  auto remote = *state::LoadRemoteConfig();
  remote.relay_url = "http://old.example";
  remote.paused = true;
  ASSERT_TRUE(state::SaveRemoteConfig(remote).has_value());
  out_.str("");
  ASSERT_TRUE(RemoteRefresh(out_).has_value());
  auto refreshed = *state::LoadRemoteConfig();
  EXPECT_EQ(refreshed.relay_url, relay_->Base());
  EXPECT_TRUE(refreshed.paused);
  EXPECT_EQ(refreshed.secret, remote.secret);
  EXPECT_THAT(out_.str(), StartsWith("  ✓ Config refreshed\n  Remote: "));
  EXPECT_THAT(out_.str(),
              HasSubstr(" (" + remote.remote_id.substr(0, 8) + ")\n  Status: offline\n"));

  remote.remote_id = "gone";
  ASSERT_TRUE(state::SaveRemoteConfig(remote).has_value());
  const std::string before = ReadText(home_.Orvel("remote.json"));
  out_.str("");
  ASSERT_TRUE(RemoteRefresh(out_).has_value());
  EXPECT_EQ(out_.str(), "  ⚠ Remote gone no longer exists in the API\n  Run: orvel remote init\n");
  EXPECT_EQ(ReadText(home_.Orvel("remote.json")), before);
}

// A fake API answers the deletion, so that every answer can be had.
TEST_F(CliTest, UnregisterRemovesTheRemoteFileOnlyOnceTheApiLetGoOfIt) {
  struct Case {
    std::string input;
    int status;  // 0: no request expected
    bool removed;
    std::string error;
  };
  const Case cases[] = {
      {"Y\n", 204, true, ""},
      {"  y \n", 204, true, ""},
      {"y\n", 404, true, ""},
      {"y\n", 500, false, "failed to unregister remote: API error 500: database is locked"},
      {"yes\n", 0, false, ""},
      {"\n", 0, false, ""},
      {"", 0, false, ""},
  };
  for (const Case& c : cases) {
    LocalHttpServer api([&](const LocalHttpServer::Request&) {
      return LocalHttpServer::Response(c.status, c.status == 500 ? "database is locked" : "");
    });
    home_.SignIn(api.Url("/api"), "orvel_k");
    ASSERT_TRUE(state::SaveRemoteConfig({.relay_url = "http://r", .remote_id = "id1"}).has_value());
    std::istringstream in(c.input);
    std::ostringstream out;
    EXPECT_EQ(Error(RemoteUnregister(in, out)), c.error) << c.input << c.status;
    EXPECT_EQ(fs::exists(home_.Orvel("remote.json")), !c.removed) << c.input << c.status;
    if (c.status == 0) {
      EXPECT_EQ(api.Hits(), 0);
      EXPECT_EQ(out.str(),
                "  Are you sure you want to unregister this remote? [y/N]   Cancelled.\n");
    } else {
      ASSERT_EQ(api.Requests().size(), 1u);
      EXPECT_EQ(api.Requests()[0].method, "DELETE");
      EXPECT_EQ(api.Requests()[0].target, "/api/remotes/id1");
    }
    if (c.removed) {
      EXPECT_THAT(out.str(), HasSubstr("✓ Remote unregistered\n"));
    }
  }
}

TEST_F(CliTest, McpConfigPrintsValidJsonWhateverTheValues) {
  struct Case {
    std::string relay_url, key, want_url;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8780", "orvel_abc", "http://127.0.0.1:8780/v1/mcp"},
      {"relay.example.com", "orvel_abc", "https://relay.example.com/v1/mcp"},
      {"http://r.example/a\"b\\c", "orvel_\"quoted\"\\", "http://r.example/a\"b\\c/v1/mcp"},
  };
  for (const Case& c : cases) {
    home_.SignIn("http://unused/api", "");
    auto config = *state::LoadCliConfig();
    config.api_key = c.key;
    ASSERT_TRUE(state::SaveCliConfig(config).has_value());
    ASSERT_TRUE(state::SaveRemoteConfig({.relay_url = c.relay_url, .remote_id = "r"}).has_value());
    std::ostringstream out;
    ASSERT_TRUE(McpConfig(out).has_value());
    const std::string text = out.str();
    ASSERT_THAT(text, StartsWith("\n  MCP Configuration:\n\n  {\n"));
    auto parsed = json::Parse(text.substr(text.find('{')));
    ASSERT_TRUE(parsed.has_value()) << text;
    const auto& server = parsed->at("mcpServers").at("orvel");
    EXPECT_EQ(server.at("url").as_string(), c.want_url);
    EXPECT_EQ(server.at("headers").at("Authorization").as_string(), "Bearer " + c.key);
    if (c.key == "orvel_abc") {
      EXPECT_EQ(
          text.substr(text.find('{') - 2),
          "  {\n    \"mcpServers\": {\n      \"orvel\": {\n        \"url\": \"" + c.want_url +
              "\",\n        \"headers\": {\n          \"Authorization\": \"Bearer orvel_abc\"\n"
              "        }\n      }\n    }\n  }\n\n");
    }
  }
}

TEST_F(CliTest, StatusTrustsAPidOnlyWhileTheDaemonLockIsHeld) {
  SignIn();
  struct Case {
    std::string pid;
    bool lock_held;
    std::string line;
    bool pid_file_kept;
  };
  const std::string self = std::to_string(::getpid());
  const Case cases[] = {
      {self, true, "  ● Running (PID: " + self + ")\n", true},
      // Our own process stands for a process that took over the dead daemon's id.
      {self, false, "  ● Stopped\n", false},
      {"999999999", true, "  ● Stopped\n", false},
      {"", true, "  ● Stopped\n", false},
  };
  for (const Case& c : cases) {
    fs::remove(home_.Orvel("orvel.pid"));
    if (!c.pid.empty()) WriteText(home_.Orvel("orvel.pid"), c.pid);
    std::ostringstream out;
    ASSERT_TRUE(ShowStatus(out, {.daemon_lock_held = [&] { return c.lock_held; }}).has_value());
    EXPECT_THAT(out.str(), StartsWith("\n  Local Daemon\n\n" + c.line)) << c.pid;
    EXPECT_EQ(fs::exists(home_.Orvel("orvel.pid")), c.pid_file_kept) << c.pid;
  }
}

TEST_F(CliTest, StatusShowsTheRemoteAsTheApiSeesIt) {
  auto status = [&] {
    std::ostringstream out;
    EXPECT_TRUE(ShowStatus(out).has_value());
    const std::string text = out.str();
    return text.substr(text.find("Stopped\n") + 8);
  };
  EXPECT_EQ(status(), "\n  Not authenticated. Run: orvel auth login\n\n");
  SignIn();
  EXPECT_EQ(status(), "\n  No remote configured. Run: orvel remote init\n\n");
  ASSERT_TRUE(RemoteInit(out_).has_value());
  const std::string shown = status();
  EXPECT_THAT(shown, StartsWith("\n  Remote Connection\n\n  Name:          "));
  EXPECT_THAT(shown, HasSubstr("\n  Status:        offline\n  Type:          machine\n"
                               "  Capabilities:  none\n  Last seen:     never\n\n"));
  // Without remote.json the first remote listed is shown.
  fs::remove(home_.Orvel("remote.json"));
  EXPECT_EQ(status(), shown);
  ASSERT_TRUE(state::SaveRemoteConfig({.remote_id = "deleted"}).has_value());
  EXPECT_EQ(status(), "\n  Remote not found in API (may have been deleted)\n\n");
  home_.SignIn("http://127.0.0.1:1/api", "orvel_k");
  EXPECT_THAT(
      status(),
      StartsWith("\n  Failed to fetch remote status: Get \"http://127.0.0.1:1/api/remotes\": "));
}

TEST_F(CliTest, SshFindsARemoteByItsExactName) {
  SignIn();
  ASSERT_TRUE(RemoteInit(out_).has_value());
  const auto remote = *state::LoadRemoteConfig();
  std::string host(256, '\0');
  ::gethostname(host.data(), host.size());
  host.resize(host.find('\0'));
  out_.str("");
  ASSERT_TRUE(SshCommand(host, out_).has_value());
  EXPECT_EQ(out_.str(), "\n  Remote: " + host + " (" + remote.remote_id.substr(0, 8) +
                            ")\n  Status: offline\n\n  Connect with:\n\n    ssh orvel-" + host +
                            "\n\n");
  std::string other = host;
  other[0] =
      static_cast<char>(std::isupper(other[0]) ? std::tolower(other[0]) : std::toupper(other[0]));
  out_.str("");
  EXPECT_EQ(Error(SshCommand(other, out_)), "remote not found");
  EXPECT_EQ(out_.str(),
            "Remote not found: " + other + "\n  Available remotes:\n    - " + host + "\n");

  EXPECT_EQ(Error(RunProxy("orvel-" + other, "22")), "remote not found: " + other);
  // The relay named in remote.json is the one dialled.
  auto moved = remote;
  moved.relay_url = "http://127.0.0.1:1";
  ASSERT_TRUE(state::SaveRemoteConfig(moved).has_value());
  EXPECT_THAT(Error(RunProxy("orvel-" + host, "22")),
              StartsWith("WebSocket connection failed: dial tcp 127.0.0.1:1: "));
  // https becomes wss: TLS is spoken to the plain relay, which cannot answer it.
  moved.relay_url = "https://127.0.0.1:" + std::to_string(relay_->Port());
  ASSERT_TRUE(state::SaveRemoteConfig(moved).has_value());
  EXPECT_THAT(Error(RunProxy(host, "22")),
              StartsWith("WebSocket connection failed: tls handshake: "));
}

TEST(SshConfigBlock, NamesTheProgramSoThatShAndSshReadItBack) {
  EXPECT_EQ(SshConfigBlock("/usr/bin/orvel"),
            "\n# orvel remote SSH\nHost orvel-*\n  ProxyCommand /usr/bin/orvel proxy %h %p\n"
            "  ServerAliveInterval 15\n  ServerAliveCountMax 3\n");
  EXPECT_THAT(SshConfigBlock("/home/a b/100%/it's/orvel"),
              HasSubstr("  ProxyCommand '/home/a b/100%%/it'\\''s/orvel' proxy %h %p\n"));
}

TEST_F(CliTest, TheSshBlockIsAddedOnlyWhereNothingMentionsOrvelHosts) {
  const std::string path = home_.path() + "/.ssh/config";
  AppendSshConfig();
  EXPECT_EQ(fs::status(home_.path() + "/.ssh").permissions() & fs::perms::all,
            fs::perms::owner_all);
  const std::string once = ReadText(path);
  EXPECT_THAT(once, StartsWith("\n# orvel remote SSH\nHost orvel-*\n  ProxyCommand /"));
  AppendSshConfig();
  EXPECT_EQ(ReadText(path), once);

  WriteText(path, "Host orvel-build\n  User me\n");
  AppendSshConfig();
  EXPECT_EQ(ReadText(path), "Host orvel-build\n  User me\n");
  WriteText(path, "Host box\n  User me\n");
  AppendSshConfig();
  EXPECT_THAT(ReadText(path), StartsWith("Host box\n  User me\n\n# orvel remote SSH\n"));
}

TEST(LocalTime, ReadsRfc3339InTheLocalZone) {
  const char* old = ::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(LocalTime("2026-01-02T03:04:05Z"), "2026-01-02 03:04:05");
  EXPECT_EQ(LocalTime("2026-01-02T03:04:05.123456+02:00"), "2026-01-02 01:04:05");
  EXPECT_EQ(LocalTime("2026-01-01T23:30:00-01:00"), "2026-01-02 00:30:00");
  EXPECT_EQ(LocalTime("2026-01-02 03:04:05"), "");
  EXPECT_EQ(LocalTime("yesterday"), "");
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// `orvel proxy` in-process, its stream on pipes, to a real daemon connected to the relay.
class ProxyTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    SignIn();
    auto remote = api::Client(relay_->ApiUrl(), TestRelay::kKey).RegisterRemote("box");
    ASSERT_TRUE(remote.has_value());
    platform::ProcessOptions options;
    options.argv = {std::string(ORVEL_BUILD_DIR) + "/apps/orvel/orvel", "connect"};
    options.env = {"HOME=" + daemon_home_.path(),       "ORVEL_HEALTH_PORT=0",
                   "ORVEL_RELAY_URL=" + relay_->Base(), "ORVEL_REMOTE_ID=" + remote->id,
                   "ORVEL_SECRET=" + remote->secret,    "ORVEL_WORKSPACE=" + daemon_home_.path()};
    auto daemon = platform::Process::Start(options);
    ASSERT_TRUE(daemon.has_value());
    daemon_ = *daemon;
    ASSERT_TRUE(platform::testing::WaitUntil(
        [&] {
          auto list = api::Client(relay_->ApiUrl(), TestRelay::kKey).ListRemotes();
          return list && !list->empty() && (*list)[0].status == "online";
        },
        std::chrono::seconds(30)));
    ASSERT_EQ(::pipe(in_), 0);
    ASSERT_EQ(::pipe(out_fds_), 0);
  }
  void TearDown() override {
    if (in_[1] >= 0) ::close(in_[1]);
    if (proxy_.valid()) proxy_.wait();
    // The proxy's input thread may outlive it, still returning from its read of in_[0] (as it
    // may on a real standard input at exit): that end stays open until the test ends.
    for (int fd : {out_fds_[0], out_fds_[1]}) {
      if (fd >= 0) ::close(fd);
    }
    if (daemon_) {
      (void)daemon_->Terminate();
      daemon_->Wait();
    }
  }

  void StartProxy(ProxyOptions options) {
    options.in_fd = in_[0];
    options.out_fd = out_fds_[1];
    proxy_ =
        std::async(std::launch::async, [options] { return RunProxy("orvel-box", "22", options); });
  }
  // Reads from the proxy's output until it holds `text`.
  bool ReadUntil(const std::string& text) {
    std::string got;
    char buf[4096];
    while (got.find(text) == std::string::npos) {
      const ssize_t n = ::read(out_fds_[0], buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  bool Ended() { return proxy_.wait_for(std::chrono::seconds(30)) == std::future_status::ready; }

  testing::TempTree daemon_home_;
  std::shared_ptr<platform::Process> daemon_;
  int in_[2] = {-1, -1};
  int out_fds_[2] = {-1, -1};
  std::future<Status> proxy_;
};

TEST_F(ProxyTest, CarriesTheStreamUntilItsInputEnds) {
  StartProxy({});
  // The embedded SSH server speaks first.
  EXPECT_TRUE(ReadUntil("SSH-2.0-"));
  ::close(in_[1]);
  in_[1] = -1;
  ASSERT_TRUE(Ended()) << "the end of input must end the proxy";
  EXPECT_TRUE(proxy_.get().has_value());
  EXPECT_TRUE(platform::testing::WaitUntil(
      [&] { return relay_->Log().find("\"ssh session closed\"") != std::string::npos; }));
}

TEST_F(ProxyTest, GivesUpOnARelayThatStopsAnsweringPings) {
  StartProxy({.ping_interval = std::chrono::milliseconds(50),
              .pong_deadline = std::chrono::milliseconds(500)});
  EXPECT_TRUE(ReadUntil("SSH-2.0-"));
  // A few pongs came back by now; then the relay goes silent without closing anything.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  relay_->Signal(SIGSTOP);
  const bool ended = Ended();
  relay_->Signal(SIGCONT);
  ASSERT_TRUE(ended) << "still waiting on a silent relay";
  EXPECT_TRUE(proxy_.get().has_value());
}

}  // namespace
}  // namespace orvel::cli
