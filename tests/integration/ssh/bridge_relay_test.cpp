// The bridge behind the real relay client: requests come from the fake relay over the
// WebSocket link and go to a stand-in SSH server on loopback that either records what it
// gets or takes nothing at all.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/executor.h"
#include "core/logger.h"
#include "platform/socket.h"
#include "relay/client.h"
#include "router/router.h"
#include "ssh/handler.h"
#include "ssh/server.h"
#include "tests/fakes/fake_relay.h"

namespace orvel::ssh {
namespace {

using namespace std::chrono_literals;

// Accepts every connection; either reads and keeps the bytes per connection, or never reads
// (a server whose session thread is stuck).
class StandInServer {
 public:
  explicit StandInServer(bool reads) : reads_(reads) {
    auto l = platform::ListenLoopback(16);
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    port_ = listener_.LocalEndpoint()->port;
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~StandInServer() {
    listener_.Shutdown();
    accept_.join();
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) c->Shutdown();
    }
    for (auto& t : readers_) t.join();  // no new ones: the accept loop has ended
  }
  int port() const { return port_; }
  std::string Received(std::size_t conn) {
    std::lock_guard lock(mu_);
    return conn < received_.size() ? received_[conn] : "";
  }

 private:
  void AcceptLoop() {
    for (;;) {
      auto a = platform::Accept(listener_);
      if (!a) return;
      std::lock_guard lock(mu_);
      conns_.push_back(std::make_unique<platform::Socket>(std::move(a->socket)));
      received_.emplace_back();
      if (reads_) {
        std::size_t i = conns_.size() - 1;
        readers_.emplace_back([this, i, sock = conns_.back().get()] {
          char buf[65536];
          for (;;) {
            auto n = sock->Read(buf, sizeof buf);
            if (!n || *n == 0) return;
            std::lock_guard l(mu_);
            received_[i].append(buf, *n);
          }
        });
      }
    }
  }

  bool reads_;
  platform::Socket listener_;
  int port_ = 0;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::unique_ptr<platform::Socket>> conns_;  // guarded by mu_
  std::vector<std::string> received_;                     // guarded by mu_
  std::vector<std::thread> readers_;                      // added under mu_ by the accept loop
};

class BridgeRelayTest : public ::testing::Test {
 protected:
  void Start(int server_port) {
    auto relay = fakes::FakeRelay::Start();
    ASSERT_TRUE(relay.has_value()) << relay.error().message();
    relay_ = std::move(*relay);
    relay::WsClientOptions options;
    options.backoff_initial = 50ms;
    client_ = std::make_unique<relay::WsClient>(relay_->BaseUrl(), "remote-1", "secret-1",
                                                std::vector<std::string>{}, "/", "", log_, nullptr,
                                                options);
    handler_ = std::make_unique<SshHandler>(
        log_, server_port, client_->Sender(), std::make_shared<PeerGate>(), executor_,
        [this](const jsonrpc::JsonRpcResponse& r) { return client_->SendResponse(r); });
    router::Handlers handlers;
    handlers.ssh = handler_->AsMessageHandler();
    router_ = std::make_unique<router::Router>(log_, std::move(handlers));
    client_->SetHandler(router_->AsMessageHandler());
    run_ = std::thread([this] { (void)client_->Run(ctx_); });
    ASSERT_TRUE(relay_->WaitForConnections(1));
  }
  void TearDown() override {
    ctx_.Cancel();
    if (run_.joinable()) run_.join();
    handler_.reset();  // ends the sessions, so a write still blocked fails now
    router_.reset();
    client_.reset();
    relay_.reset();
  }

  static std::string dataParams(const std::string& id, std::string_view bytes) {
    return R"({"sessionId":")" + id + R"(","data":")" + Base64Encode(bytes) + "\"}";
  }

  std::shared_ptr<Logger> log_ = Logger::Discard();
  Executor executor_;
  Context ctx_ = Context::Background().WithCancel();
  std::unique_ptr<fakes::FakeRelay> relay_;
  std::unique_ptr<relay::WsClient> client_;
  std::unique_ptr<SshHandler> handler_;
  std::unique_ptr<router::Router> router_;
  std::thread run_;
};

TEST_F(BridgeRelayTest, SessionWhoseServerDoesNotReadHoldsUpNoOneElse) {
  StandInServer stuck(/*reads=*/false);
  Start(stuck.port());
  auto open_a = relay_->Call("ssh/open", R"({"sessionId":"a"})");
  ASSERT_TRUE(open_a.has_value()) << open_a.error().message();
  ASSERT_FALSE(open_a->error) << open_a->error->message;

  // Far more than the loopback buffers hold: this write waits for the server.
  auto data_a = relay_->SendRequest("ssh/data", dataParams("a", std::string(32 << 20, 'x')));
  ASSERT_TRUE(data_a.has_value());

  // The link keeps reading: control frames, other namespaces and other sessions go through.
  ASSERT_TRUE(relay_->SendPing("still there?"));
  auto other = relay_->Call("ping", "", 60s);
  ASSERT_TRUE(other.has_value()) << other.error().message();
  EXPECT_EQ(other->error->message, "invalid method");
  auto open_b = relay_->Call("ssh/open", R"({"sessionId":"b"})", 60s);
  ASSERT_TRUE(open_b.has_value()) << open_b.error().message();
  EXPECT_FALSE(open_b->error);
  auto data_b = relay_->Call("ssh/data", dataParams("b", "hello"), 60s);
  ASSERT_TRUE(data_b.has_value()) << data_b.error().message();
  EXPECT_EQ(data_b->result, R"({"status":"ok"})");
  bool ponged = false;
  for (const auto& f : relay_->Frames()) {
    if (f.kind == fakes::FakeRelay::FrameKind::kPong && f.data == "still there?") ponged = true;
  }
  EXPECT_TRUE(ponged);

  // "ssh/data" answers only once its write is done, and a's is not.
  EXPECT_FALSE(relay_->AwaitResponse(*data_a, 100ms).has_value());
}

TEST_F(BridgeRelayTest, OneSessionsRequestsKeepTheirOrderWithoutWaitingForAnswers) {
  StandInServer server(/*reads=*/true);
  Start(server.port());
  // Sent back to back, as the relay does: open, many data, close.
  std::vector<std::string> ids;
  auto open = relay_->SendRequest("ssh/open", R"({"sessionId":"s"})");
  ASSERT_TRUE(open.has_value());
  std::string want;
  for (int i = 0; i < 200; ++i) {
    std::string chunk = std::to_string(i) + ":" + std::string(i * 37 % 5000, 'a' + i % 26) + ";";
    want += chunk;
    auto id = relay_->SendRequest("ssh/data", dataParams("s", chunk));
    ASSERT_TRUE(id.has_value());
    ids.push_back(*id);
  }
  auto close = relay_->SendRequest("ssh/close", R"({"sessionId":"s"})");
  ASSERT_TRUE(close.has_value());

  auto opened = relay_->AwaitResponse(*open, 60s);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->result, R"({"status":"opened"})");
  for (const auto& id : ids) {
    auto r = relay_->AwaitResponse(id, 60s);
    ASSERT_TRUE(r.has_value()) << id;
    EXPECT_EQ(r->result, R"({"status":"ok"})") << id;
  }
  auto closed = relay_->AwaitResponse(*close, 60s);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->result, R"({"status":"closed"})");
  for (int i = 0; i < 500 && server.Received(0).size() < want.size(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server.Received(0), want);
}

}  // namespace
}  // namespace orvel::ssh
