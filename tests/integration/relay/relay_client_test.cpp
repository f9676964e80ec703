// WsClient against the in-process FakeRelay: the link protocol, its timers (shortened through
// WsClientOptions), reconnection, request scheduling and TLS.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/clock.h"
#include "core/json.h"
#include "platform/log_file.h"
#include "relay/client.h"
#include "tests/fakes/fake_relay.h"
#include "tests/fakes/io_threads.h"

namespace orvel::relay {
namespace {

namespace bj = boost::json;
using fakes::FakeRelay;
using jsonrpc::JsonRpcRequest;
using jsonrpc::JsonRpcResponse;
using ::testing::HasSubstr;
using ::testing::Not;

// A temp directory removed with the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "relay-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The client's log records, read back from a file.
class LogCapture {
 public:
  LogCapture() {
    path_ = dir_.path() + "/daemon.log";
    fd_ = ::open(path_.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0644);
    logger_ = platform::DescriptorLogger({fd_});
  }
  ~LogCapture() { ::close(fd_); }
  std::shared_ptr<Logger> logger() const { return logger_; }

  std::vector<bj::object> Records(std::string_view msg = {}) const {
    std::vector<bj::object> out;
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) {
      auto v = json::Parse(line);
      if (!v || !v->is_object()) continue;
      const auto& o = v->as_object();
      if (msg.empty() || o.at("msg").as_string() == msg) out.push_back(o);
    }
    return out;
  }

  // Waits until at least n records with this message exist.
  std::vector<bj::object> WaitFor(std::string_view msg, size_t n = 1,
                                  std::chrono::milliseconds timeout = 10s) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto r = Records(msg);
      if (r.size() >= n || std::chrono::steady_clock::now() > until) return r;
      std::this_thread::sleep_for(10ms);
    }
  }

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
  std::shared_ptr<Logger> logger_;
};

std::string str(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// A gate that request handlers wait on until the test opens it.
class Gate {
 public:
  void Enter() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return permits_ > 0; });
    --permits_;
  }
  void Release(int n = 1) {
    std::lock_guard lock(mu_);
    permits_ += n;
    cv_.notify_all();
  }
  bool WaitEntered(int n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return entered_ >= n; });
  }
  int entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  int permits_ = 0;
};

// Answers every request with {"ok":true}; "tools/block" and "ssh/block" wait on the gate first.
struct Handler {
  Gate gate;
  std::mutex mu;
  std::vector<std::string> order;  // params of "ssh/" requests, in handling order
  std::atomic<int> ssh_running{0};
  std::atomic<int> ssh_max{0};
  std::atomic<bool> ctx_done_after_gate{false};  // as seen by the last "tools/block"
  std::function<void()> stall;                   // what "ssh/stall" does after the gate

  jsonrpc::MessageHandler Fn() {
    return [this](const Context& ctx, const JsonRpcRequest& req) -> std::optional<JsonRpcResponse> {
      if (req.method == "system/handshake") return std::nullopt;
      if (req.method.starts_with("ssh/")) {
        const int now = ++ssh_running;
        int prev = ssh_max.load();
        while (now > prev && !ssh_max.compare_exchange_weak(prev, now)) {
        }
        {
          std::lock_guard lock(mu);
          order.push_back(req.params);
        }
        if (req.method == "ssh/block") gate.Enter();
        if (req.method == "ssh/stall") {
          gate.Enter();
          stall();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (order.size() % 3)));
        --ssh_running;
      }
      if (req.method == "tools/big") {
        std::string result = "\"";
        result.append(2 << 20, 'x');
        return jsonrpc::ResultResponse(req, result + "\"");
      }
      if (req.method == "tools/block") {
        gate.Enter();
        ctx_done_after_gate = ctx.Done();
      }
      return jsonrpc::ResultResponse(req, "{\"ok\":true}");
    };
  }
};

// Options with short timers, so that tests see several ticks quickly.
WsClientOptions fastOptions() {
  WsClientOptions o;
  o.heartbeat_interval = 10s;
  o.ping_interval = 10s;
  o.read_deadline = 10s;
  o.handshake_timeout = 5s;
  o.backoff_initial = 20ms;
  o.backoff_max = 160ms;
  return o;
}

// A client running on its own thread until the test ends.
class RunningClient {
 public:
  RunningClient(const FakeRelay& relay, LogCapture& log, jsonrpc::MessageHandler handler,
                WsClientOptions options = fastOptions(), std::string secret = "secret-1",
                std::string relay_url = {})
      : client_(relay_url.empty() ? relay.BaseUrl() : relay_url, "remote-1", std::move(secret),
                {"shell", "git"}, "/home/u/project", "git@example.com:u/p.git", log.logger(),
                std::move(handler), std::move(options)),
        ctx_(Context::Background().WithCancel()) {
    thread_ = std::thread([this] { result_ = client_.Run(ctx_); });
  }
  ~RunningClient() { Stop(); }

  Status Stop() {
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  WsClient& client() { return client_; }

 private:
  WsClient client_;
  Context ctx_;
  Status result_;
  std::thread thread_;
};

std::unique_ptr<FakeRelay> startRelay(FakeRelay::Options options = {}) {
  auto relay = FakeRelay::Start(std::move(options));
  EXPECT_TRUE(relay) << relay.error().message();
  return relay ? std::move(*relay) : nullptr;
}

// "2026-01-02T03:04:05+01:00" or "...Z": seconds, no fraction, a zone.
bool isRFC3339Seconds(std::string_view t) {
  const std::string_view shape = "dddd-dd-ddTdd:dd:dd";
  if (t.size() < shape.size() + 1) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i]) {
      return false;
    }
  }
  const auto zone = t.substr(shape.size());
  return zone == "Z" || (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') &&
                         std::isdigit(static_cast<unsigned char>(zone[1])) && zone[3] == ':');
}

int countFrames(const FakeRelay& relay, FakeRelay::FrameKind kind, std::string_view data = {}) {
  int n = 0;
  for (const auto& f : relay.Frames()) n += f.kind == kind && (data.empty() || f.data == data);
  return n;
}

// Waits until at least one such frame has arrived; returns how many there are.
int awaitFrames(const FakeRelay& relay, FakeRelay::FrameKind kind, std::string_view data) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (countFrames(relay, kind, data) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  return countFrames(relay, kind, data);
}

TEST(BuildURL, MapsSchemesAndAppendsThePath) {
  struct Case {
    std::string base, id, want;
  };
  const Case cases[] = {
      {"https://relay.example.com", "r1", "wss://relay.example.com/v1/remote/r1/ws"},
      {"http://127.0.0.1:8080", "r1", "ws://127.0.0.1:8080/v1/remote/r1/ws"},
      {"https://relay.example.com///", "r1", "wss://relay.example.com/v1/remote/r1/ws"},
      {"relay.example.com/", "r1", "wss://relay.example.com/v1/remote/r1/ws"},
      {"ws://h:1/base/", "r1", "ws://h:1/base/v1/remote/r1/ws"},
      {"wss://h", "a b/c", "wss://h/v1/remote/a b/c/ws"},  // the id is not escaped
      // Only the first occurrence is replaced, wherever it is.
      {"http://h/?to=https://x", "r", "ws://h/?to=wss://x/v1/remote/r/ws"},
  };
  for (const auto& c : cases) {
    auto got = BuildUrl(c.base, c.id);
    ASSERT_TRUE(got) << c.base;
    EXPECT_EQ(*got, c.want) << c.base;
  }
  auto missing = BuildUrl("https://h", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "remote id is required");
}

// The daemon's way of running the client: an io_context of the owner's on two threads, and
// the owner's executor.
class SharedRuntime {
 public:
  void Use(WsClientOptions& options) {
    options.io_context = &io_.io();
    if (!options.executor) options.executor = &executor_;
  }

 private:
  fakes::IoThreads io_;
  Executor executor_;
};

// A relay and a client linked to it; the client stops before the relay goes. Every case runs
// with the client's own io_context and with a shared one (the parameter).
class WSClientTest : public ::testing::TestWithParam<bool> {
 protected:
  void StartRelay(FakeRelay::Options options = {}) {
    relay_ = startRelay(std::move(options));
    ASSERT_TRUE(relay_);
  }
  void StartClient(WsClientOptions options = fastOptions(), std::string secret = "secret-1",
                   std::string relay_url = {}) {
    if (GetParam()) {
      if (!shared_) shared_.emplace();
      shared_->Use(options);
    }
    client_ = std::make_unique<RunningClient>(*relay_, log_, handler_.Fn(), std::move(options),
                                              secret, std::move(relay_url));
  }
  // Both, then waits for the handshake.
  void Connect(WsClientOptions options = fastOptions()) {
    StartRelay();
    StartClient(std::move(options));
    auto hs = relay_->AwaitNotification("system/handshake");
    ASSERT_TRUE(hs) << hs.error().message();
  }

  std::optional<SharedRuntime> shared_;  // outlives the client
  LogCapture log_;
  Handler handler_;
  std::unique_ptr<FakeRelay> relay_;
  std::unique_ptr<RunningClient> client_;
};

INSTANTIATE_TEST_SUITE_P(Runtime, WSClientTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Shared" : "Own"; });

TEST_P(WSClientTest, SendsTheHandshakeFirstWithTheBearerHeader) {
  StartRelay();
  StartClient();
  auto hs = relay_->AwaitNotification("system/handshake");
  ASSERT_TRUE(hs) << hs.error().message();
  EXPECT_EQ(hs->params,
            R"({"capabilities":["shell","git"],"gitRemote":"git@example.com:u/p.git",)"
            R"("remoteId":"remote-1","version":"0.1.0","workspace":"/home/u/project"})");
  auto frames = relay_->Frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_THAT(frames[0].data, HasSubstr("system/handshake"));
  EXPECT_THAT(frames[0].data, Not(HasSubstr("\"id\"")));

  auto upgrades = relay_->Upgrades();
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(upgrades[0].target, "/v1/remote/remote-1/ws");
  EXPECT_EQ(upgrades[0].authorization, "Bearer secret-1");

  auto connected = log_.WaitFor("connected to relay");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(str(connected[0], "url"),
            "ws://127.0.0.1:" + std::to_string(relay_->Port()) + "/v1/remote/remote-1/ws");
  EXPECT_EQ(str(connected[0], "level"), "INFO");
}

TEST_P(WSClientTest, EmptySecretSendsNoAuthorizationHeader) {
  StartRelay({.secret = ""});
  StartClient(fastOptions(), "");
  ASSERT_TRUE(relay_->AwaitNotification("system/handshake"));
  auto upgrades = relay_->Upgrades();
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_FALSE(upgrades[0].authorization.has_value());
}

TEST_P(WSClientTest, RejectedSecretIsRetriedLikeAnyDialFailure) {
  StartRelay();
  StartClient(fastOptions(), "wrong-secret");
  auto records = log_.WaitFor("websocket disconnected", 2);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(str(records[0], "error"), "dial websocket: bad handshake: 401 Unauthorized");
  auto upgrades = relay_->Upgrades();
  ASSERT_GE(upgrades.size(), 2u);
  EXPECT_EQ(upgrades[0].status, 401);
  EXPECT_EQ(upgrades[0].authorization, "Bearer wrong-secret");
  EXPECT_EQ(relay_->Connections(), 0);
}

TEST_P(WSClientTest, AnswersRequestsAndKeepsTheConnectionOnParseErrors) {
  Connect();
  auto r = relay_->Call("system/heartbeat");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->result, "{\"ok\":true}");

  // A handler that answers nothing produces no frame.
  ASSERT_TRUE(relay_->SendRequest("system/handshake"));
  ASSERT_TRUE(relay_->SendText("this is not json"));
  auto after = relay_->Call("tools/list");
  ASSERT_TRUE(after) << after.error().message();

  auto responses = relay_->Responses();
  ASSERT_EQ(responses.size(), 3u);  // heartbeat, parse error, tools/list
  const auto& parse_error = responses[1].second;
  EXPECT_EQ(parse_error.id, "null");
  ASSERT_TRUE(parse_error.error);
  EXPECT_EQ(parse_error.error->code, -32700);
  EXPECT_EQ(parse_error.error->message, "Parse error");
  EXPECT_EQ(relay_->Connections(), 1);

  auto invalid = log_.Records("invalid json-rpc message");
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(str(invalid[0], "level"), "ERROR");
  EXPECT_FALSE(str(invalid[0], "error").empty());
}

TEST_P(WSClientTest, MessagesBeyondTheLibraryDefaultLimitArrive) {
  Connect();
  // Larger than the WebSocket library's default limit of 16 MiB.
  const std::string big(17 << 20, 'x');
  auto r = relay_->Call("tools/call", "{\"data\":\"" + big + "\"}", 30s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->result, "{\"ok\":true}");
  EXPECT_EQ(relay_->Connections(), 1);
}

// A message above the limit ends the connection with close 1009 ("message too big") before it
// is read into memory, and the client connects again.
TEST_P(WSClientTest, MessageAboveTheLimitEndsTheConnection) {
  auto options = fastOptions();
  options.max_incoming_message = 1 << 20;
  Connect(options);
  ASSERT_TRUE(
      relay_->SendRequest("tools/call", "{\"data\":\"" + std::string(1 << 20, 'x') + "\"}"));
  auto records = log_.WaitFor("websocket disconnected");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(str(records[0], "error"),
            "read message: the WebSocket message exceeded the locally configured limit");
  ASSERT_TRUE(relay_->WaitForClosed(1));
  bool closed_too_big = false;
  for (const auto& f : relay_->Frames()) {
    if (f.connection == 1 && f.kind == FakeRelay::FrameKind::kClose) {
      closed_too_big = f.data == "1009";
    }
  }
  EXPECT_TRUE(closed_too_big);
  EXPECT_TRUE(relay_->WaitForConnections(2));
  EXPECT_TRUE(relay_->Responses().empty());  // the request was never read
}

TEST_P(WSClientTest, SendsHeartbeatsAndPingsAndAnswersPings) {
  auto options = fastOptions();
  options.heartbeat_interval = 100ms;
  options.ping_interval = 80ms;
  Connect(options);
  for (int i = 0; i < 2; ++i) {
    auto hb = relay_->AwaitNotification("system/heartbeat");
    ASSERT_TRUE(hb) << hb.error().message();
    auto params = json::Parse(hb->params);
    ASSERT_TRUE(params && params->is_object());
    ASSERT_EQ(params->as_object().size(), 1u);
    EXPECT_TRUE(isRFC3339Seconds(str(params->as_object(), "timestamp"))) << hb->params;
  }
  EXPECT_GE(countFrames(*relay_, FakeRelay::FrameKind::kPing), 1);
  for (const auto& f : relay_->Frames()) {
    if (f.kind == FakeRelay::FrameKind::kPing) {
      EXPECT_EQ(f.data, "");
    }
  }

  ASSERT_TRUE(relay_->SendPing("p-42"));
  EXPECT_EQ(awaitFrames(*relay_, FakeRelay::FrameKind::kPong, "p-42"), 1);
}

TEST_P(WSClientTest, SilentRelayEndsTheConnectionAfterTheReadDeadline) {
  auto options = fastOptions();
  options.read_deadline = 300ms;
  Connect(options);
  relay_->GoSilent();

  auto disconnected = log_.WaitFor("websocket disconnected");
  ASSERT_EQ(disconnected.size(), 1u);
  EXPECT_EQ(str(disconnected[0], "error"), "read message: no traffic from relay within 300ms");
  EXPECT_EQ(str(disconnected[0], "level"), "WARN");
  EXPECT_TRUE(relay_->WaitForConnections(2));
}

TEST_P(WSClientTest, PongsKeepAQuietConnectionAlive) {
  auto options = fastOptions();
  options.read_deadline = 1s;
  options.ping_interval = 100ms;  // each answered ping pushes the deadline
  Connect(options);
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(log_.Records("websocket disconnected").empty());
  EXPECT_EQ(relay_->Connections(), 1);
}

TEST_P(WSClientTest, BackoffDoublesToTheMaximumAndResetsAfterAHandshake) {
  StartRelay();
  relay_->RefuseNext(6, 401);
  StartClient();
  ASSERT_TRUE(relay_->AwaitNotification("system/handshake"));
  relay_->Drop();
  ASSERT_TRUE(relay_->WaitForConnections(2));

  auto records = log_.WaitFor("websocket disconnected", 7);
  ASSERT_EQ(records.size(), 7u);
  std::vector<std::string> waits;
  for (const auto& r : records) waits.push_back(str(r, "reconnectIn"));
  EXPECT_THAT(waits,
              ::testing::ElementsAre("20ms", "40ms", "80ms", "160ms", "160ms", "160ms", "20ms"));
  EXPECT_THAT(str(records[0], "error"), HasSubstr("dial websocket: bad handshake: 401"));
  EXPECT_THAT(str(records[6], "error"), HasSubstr("read message: "));
}

// Slow calls in every slot must not stop the link: calls beyond the slots wait in a bounded
// queue, those beyond the queue are answered "server busy" at once, and ssh/ traffic and
// control frames go on meanwhile.
TEST_P(WSClientTest, CallsBeyondTheSlotsQueueOrAreRefusedWhileTheLinkKeepsReading) {
  auto options = fastOptions();
  options.request_queue = 3;
  Connect(options);
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) ids.push_back(*relay_->SendRequest("tools/block"));
  ASSERT_TRUE(handler_.gate.WaitEntered(16));
  for (int i = 0; i < 3; ++i) ids.push_back(*relay_->SendRequest("tools/block"));
  auto refused_id = relay_->SendRequest("tools/block");
  auto ssh_id = relay_->SendRequest("ssh/data", "{\"n\":1}");
  ASSERT_TRUE(relay_->SendPing("while-full"));

  auto refused = relay_->AwaitResponse(*refused_id);
  ASSERT_TRUE(refused) << refused.error().message();
  ASSERT_TRUE(refused->error);
  EXPECT_EQ(refused->error->code, jsonrpc::kServerError);
  EXPECT_EQ(refused->error->message,
            "server busy: all 16 request slots are taken and 3 calls are waiting");
  auto ssh = relay_->AwaitResponse(*ssh_id);
  ASSERT_TRUE(ssh) << ssh.error().message();
  EXPECT_EQ(awaitFrames(*relay_, FakeRelay::FrameKind::kPong, "while-full"), 1);
  EXPECT_EQ(handler_.gate.entered(), 16);  // the queued calls wait for a slot
  EXPECT_EQ(log_.Records("request refused").size(), 1u);

  // Each freed slot goes to the oldest waiting call; in the end every queued call is answered.
  handler_.gate.Release(1);
  ASSERT_TRUE(handler_.gate.WaitEntered(17));
  handler_.gate.Release(18);
  for (const auto& id : ids) {
    auto r = relay_->AwaitResponse(id);
    ASSERT_TRUE(r) << id;
    EXPECT_FALSE(r->error) << id;
  }
  EXPECT_EQ(handler_.gate.entered(), 19);
}

// A response the relay would refuse fails only its own call; the link carries on.
TEST_P(WSClientTest, AResponseAboveTheFrameLimitFailsOnlyItsCall) {
  auto options = fastOptions();
  options.max_response = 1 << 20;
  Connect(options);
  auto big = relay_->Call("tools/big");
  ASSERT_TRUE(big) << big.error().message();
  ASSERT_TRUE(big->error);
  EXPECT_EQ(big->error->code, jsonrpc::kInternalError);
  EXPECT_EQ(big->error->message,
            "response too large: " + std::to_string((2 << 20) + 2 + 33 + big->id.size()) +
                " bytes encoded, above the link's limit of 1048576 bytes");
  auto logged = log_.WaitFor("response too large");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(str(logged[0], "method"), "tools/big");
  auto next = relay_->Call("tools/list");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_FALSE(next->error);
  EXPECT_EQ(relay_->Connections(), 1);
}

TEST_P(WSClientTest, SshRequestsRunOneAtATimeInArrivalOrder) {
  Connect();
  std::vector<std::string> ids, want;
  for (int i = 0; i < 30; ++i) {
    want.push_back("{\"seq\":" + std::to_string(i) + "}");
    ids.push_back(*relay_->SendRequest("ssh/data", want.back()));
  }
  for (const auto& id : ids) ASSERT_TRUE(relay_->AwaitResponse(id)) << id;
  std::lock_guard lock(handler_.mu);
  EXPECT_EQ(handler_.order, want);
  EXPECT_EQ(handler_.ssh_max.load(), 1);
  // Inline handling also means the responses leave in arrival order.
  std::vector<std::string> response_ids;
  for (const auto& [conn, r] : relay_->Responses()) response_ids.push_back(r.id);
  EXPECT_EQ(response_ids, ids);
}

// Notifications sent while the client (re)connects never overtake the handshake.
TEST_P(WSClientTest, HandshakeIsFirstOnEveryConnectionDespiteConcurrentNotifications) {
  Connect();
  std::atomic<bool> stop{false};
  std::thread spammer([&] {
    while (!stop) (void)client_->client().SendNotification("x/spam", bj::object{{"n", 1}});
  });
  for (int k = 2; k <= 6; ++k) {
    relay_->Drop();
    ASSERT_TRUE(relay_->AwaitNotification("system/handshake"));
  }
  stop = true;
  spammer.join();
  std::map<int, std::string> first;
  for (const auto& f : relay_->Frames()) {
    if (f.kind == FakeRelay::FrameKind::kText) first.emplace(f.connection, f.data);
  }
  ASSERT_EQ(first.size(), 6u);
  for (const auto& [conn, data] : first) {
    EXPECT_THAT(data, HasSubstr("\"method\":\"system/handshake\"")) << "connection " << conn;
  }
  // The spam itself got through too.
  ASSERT_TRUE(client_->client().SendNotification("x/spam", bj::object{{"n", 2}}));
  EXPECT_TRUE(relay_->AwaitNotification("x/spam"));
}

TEST_P(WSClientTest, SendNotificationNeedsAConnection) {
  StartRelay();
  relay_->RefuseNext(1000);
  StartClient();
  log_.WaitFor("websocket disconnected");
  bj::object params{{"sessionId", "s1"}, {"data", "aGk="}};
  auto st = client_->client().SendNotification("ssh/output", params);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "not connected");

  relay_->RefuseNext(0);
  ASSERT_TRUE(relay_->AwaitNotification("system/handshake", 10s));
  NotificationSender send = client_->client().Sender();
  ASSERT_TRUE(send("ssh/output", params));
  auto got = relay_->AwaitNotification("ssh/output");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->params, R"({"data":"aGk=","sessionId":"s1"})");  // sorted keys
  EXPECT_TRUE(got->IsNotification());

  auto bad = send("x/y", bj::object{{"v", std::nan("")}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "marshal notification params: json: unsupported value: NaN");
}

TEST_P(WSClientTest, LateResponseAfterADropIsOnlyLogged) {
  Connect();
  auto id = relay_->SendRequest("tools/block");
  ASSERT_TRUE(handler_.gate.WaitEntered(1));
  relay_->Drop();
  ASSERT_TRUE(relay_->AwaitNotification("system/handshake"));  // the second connection
  handler_.gate.Release(1);

  auto failed = log_.WaitFor("write response failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(str(failed[0], "method"), "tools/block");
  EXPECT_EQ(str(failed[0], "level"), "ERROR");
  EXPECT_EQ(str(failed[0], "error"), "connection closed");
  // The request ran with Run's context, which a dropped connection does not end.
  EXPECT_FALSE(handler_.ctx_done_after_gate.load());
  // The new connection still works and never sees the old request's answer.
  ASSERT_TRUE(relay_->Call("system/heartbeat"));
  for (const auto& [conn, r] : relay_->Responses()) EXPECT_NE(r.id, *id);
}

TEST_P(WSClientTest, ContextEndSendsANormalCloseAndRunReturnsTheContextError) {
  Connect();
  Status st = client_->Stop();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context canceled");
  EXPECT_EQ(countFrames(*relay_, FakeRelay::FrameKind::kClose, "1000"), 1);
  EXPECT_TRUE(relay_->WaitForClosed(1));
  EXPECT_TRUE(log_.Records("websocket disconnected").empty());
}

TEST_P(WSClientTest, CloseFromTheRelayEndsTheConnectionWithItsCode) {
  Connect();
  ASSERT_TRUE(relay_->SendClose(4001));
  auto records = log_.WaitFor("websocket disconnected");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(str(records[0], "error"), "read message: websocket: close 4001");
  EXPECT_TRUE(relay_->WaitForConnections(2));
}

// The relay gave the link to another machine with the same registration: the client says so
// and stays away for the long wait, instead of taking the link straight back.
TEST_P(WSClientTest, LinkReplacedByAnotherMachineBacksOffLong) {
  auto options = fastOptions();
  options.replaced_backoff = 1500ms;  // the ordinary wait is 20 ms
  Connect(options);
  ASSERT_TRUE(relay_->SendClose(1001, "remote link was replaced"));
  auto records = log_.WaitFor("another machine uses this registration, backing off");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(str(records[0], "level"), "WARN");
  EXPECT_EQ(str(records[0], "error"),
            "read message: websocket: close 1001: remote link was replaced");
  EXPECT_EQ(str(records[0], "reconnectIn"), "1.5s");
  EXPECT_TRUE(log_.Records("websocket disconnected").empty());
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(relay_->Connections(), 1);
  EXPECT_TRUE(relay_->WaitForConnections(2));

  // Any other close is an ordinary loss.
  ASSERT_TRUE(relay_->SendClose(1001, "going away"));
  EXPECT_EQ(log_.WaitFor("websocket disconnected").size(), 1u);
  EXPECT_TRUE(relay_->WaitForConnections(3));
}

// A listener that never accepts: the kernel completes the TCP handshake, nobody answers the
// upgrade, and the opening-handshake time-out ends the dial.
TEST_P(WSClientTest, UnansweredUpgradeTimesOut) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  StartRelay();
  auto options = fastOptions();
  options.handshake_timeout = 200ms;
  StartClient(options, "secret-1", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  auto records = log_.WaitFor("websocket disconnected");
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(str(records[0], "error"), "dial websocket: opening handshake timed out after 200ms");
  client_.reset();
  ::close(fd);
}

// The close handshake on shutdown is bounded: a relay that never answers does not hold Run.
TEST_P(WSClientTest, ContextEndWithASilentRelayStillReturns) {
  auto options = fastOptions();
  options.read_deadline = 1h;
  options.control_write_timeout = 200ms;
  Connect(options);
  relay_->GoSilent();
  Status st = client_->Stop();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context canceled");
}

// An inline handler stuck writing to a relay that reads nothing must not hold shutdown:
// the socket is closed after the close time-out, which fails the stuck write.
TEST_P(WSClientTest, ContextEndFreesAHandlerStuckOnAStalledWrite) {
  auto options = fastOptions();
  options.read_deadline = 1h;
  options.control_write_timeout = 300ms;
  Connect(options);
  std::atomic<bool> write_failed{false};
  handler_.stall = [&] {
    const bj::object params{{"d", std::string(4 << 20, 'x')}};
    for (int i = 0; i < 16 && !write_failed; ++i) {
      write_failed = !client_->client().SendNotification("x/big", params);
    }
  };
  ASSERT_TRUE(relay_->SendRequest("ssh/stall"));
  ASSERT_TRUE(handler_.gate.WaitEntered(1));
  relay_->GoSilent();
  handler_.gate.Release(1);
  std::this_thread::sleep_for(200ms);  // let the writes fill the socket buffers
  Status st = client_->Stop();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context canceled");
  EXPECT_TRUE(write_failed.load());
}

// Run returns only once the handlers of its requests are back, so their owner may go.
TEST_P(WSClientTest, RunWaitsForRunningHandlers) {
  Connect();
  ASSERT_TRUE(relay_->SendRequest("tools/block"));
  ASSERT_TRUE(handler_.gate.WaitEntered(1));
  std::atomic<bool> returned{false};
  std::thread stopper([&] {
    (void)client_->Stop();
    returned = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(returned.load());
  handler_.gate.Release(1);
  stopper.join();
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(handler_.ctx_done_after_gate.load());  // it saw the ended context
}

// A pool that cannot start a thread must not push the handler onto the I/O thread, where one
// that sends a notification would wait for a write only that thread can do. The request is
// answered "server busy" instead and the link stays usable.
TEST_P(WSClientTest, RequestsThePoolCannotTakeAreAnsweredBusy) {
  Executor no_threads({.max_threads = 0});
  auto options = fastOptions();
  options.executor = &no_threads;
  Connect(options);
  handler_.gate.Release(10);
  handler_.stall = [this] { (void)client_->client().SendNotification("x/progress", {}); };
  for (const std::string method : {"ssh/stall", "tools/list"}) {
    auto resp = relay_->Call(method);
    ASSERT_TRUE(resp) << method << ": " << resp.error().message();
    ASSERT_TRUE(resp->error) << method;
    EXPECT_EQ(resp->error->code, jsonrpc::kServerError);
    EXPECT_EQ(resp->error->message, "server busy: start thread: pool limit is 0");
  }
  EXPECT_EQ(handler_.gate.entered(), 0);
  ASSERT_TRUE(relay_->SendPing("still-reading"));
  EXPECT_EQ(awaitFrames(*relay_, FakeRelay::FrameKind::kPong, "still-reading"), 1);
  auto refused = log_.WaitFor("request refused", 2);
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(str(refused[0], "method"), "ssh/stall");
  Status st = client_->Stop();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context canceled");
}

TEST_P(WSClientTest, ContextEndInterruptsTheBackoffWait) {
  StartRelay();
  relay_->RefuseNext(1000);
  auto options = fastOptions();
  options.backoff_initial = 1h;
  options.backoff_max = 1h;
  StartClient(options);
  ASSERT_EQ(log_.WaitFor("websocket disconnected").size(), 1u);
  Status st = client_->Stop();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context canceled");
}

// wss with a certificate made here and trusted only through the extra CA file.
TEST(WSClientTls, WssVerifiesTheCertificateAndTheHostName) {
  TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> dns, ips;
    bool trust;
    std::string want_error;  // empty: connects
  };
  const Case cases[] = {
      {"trusted", {"localhost"}, {"127.0.0.1"}, true, ""},
      {"untrusted", {"localhost"}, {"127.0.0.1"}, false, "certificate verify failed"},
      {"wrong-host", {"other.example"}, {}, true, "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = fakes::MakeSelfSignedCert(c.dns, c.ips);
    ASSERT_TRUE(id) << id.error().message();
    const std::string ca = dir.path() + "/" + c.name + ".pem";
    std::ofstream(ca) << id->cert_pem;
    auto relay = startRelay({.tls = *id});
    ASSERT_EQ(relay->BaseUrl().substr(0, 8), "https://");
    LogCapture log;
    Handler h;
    auto options = fastOptions();
    if (c.trust) options.extra_ca_file = ca;
    RunningClient client(*relay, log, h.Fn(), options);
    if (c.want_error.empty()) {
      ASSERT_TRUE(relay->AwaitNotification("system/handshake"));
      auto r = relay->Call("tools/list");
      ASSERT_TRUE(r) << r.error().message();
      auto connected = log.WaitFor("connected to relay");
      ASSERT_EQ(connected.size(), 1u);
      EXPECT_THAT(str(connected[0], "url"), ::testing::StartsWith("wss://127.0.0.1:"));
    } else {
      auto records = log.WaitFor("websocket disconnected");
      ASSERT_FALSE(records.empty());
      EXPECT_THAT(str(records[0], "error"), HasSubstr("dial websocket: tls handshake: "));
      EXPECT_THAT(str(records[0], "error"), HasSubstr(c.want_error));
      EXPECT_EQ(relay->Connections(), 0);
    }
  }
}

}  // namespace
}  // namespace orvel::relay
