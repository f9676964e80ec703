// Two relay nodes on one machine sharing a real PostgreSQL database and a real nats-server:
// a remote linked to one node is used through the other, leases move with the link, and a
// bus outage fails calls across nodes at once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/base64.h"
#include "core/context.h"
#include "fake_remote.h"
#include "platform/process.h"
#include "relayserver/postgres_test_support.h"
#include "relayserver/server.h"
#include "relayserver/test_support.h"

namespace orvel::relayserver {
namespace {

namespace bj = boost::json;
using testing::FakeRemote;
using testing::HttpCall;
using testing::parseObject;
using testing::TestPostgres;
using testing::WsPeer;

// A free TCP port on loopback (free when asked; the server takes it moments later).
std::uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// nats-server in a temp dir on a free port, for one test.
class TestNats {
 public:
  // Empty when it runs; else why the test is skipped.
  std::string Start() {
    std::string bin;
    for (const char* p : {"/usr/sbin/nats-server", "/usr/bin/nats-server"}) {
      if (std::filesystem::exists(p)) bin = p;
    }
    if (bin.empty()) return "nats-server is not installed";
    char tmpl[] = "/tmp/relay-nats-XXXXXX";
    if (!mkdtemp(tmpl)) return "mkdtemp failed";
    dir_ = tmpl;
    port_ = freePort();
    {
      std::ofstream conf(dir_ + "/nats.conf");
      conf << "listen: 127.0.0.1:" << port_ << "\nmax_payload: 8MB\n";
    }
    platform::ProcessOptions options;
    options.argv = {bin, "-c", dir_ + "/nats.conf"};
    options.output = platform::OutputMode::kMerged;
    auto p = platform::Process::Start(options);
    if (!p) return "start nats-server: " + p.error().message();
    process_ = *p;
    for (int i = 0; i < 500 && !accepts(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return accepts(port_) ? "" : "nats-server did not start listening";
  }
  void Stop() {
    if (!process_) return;
    (void)process_->Kill();
    (void)process_->WaitFor(std::chrono::seconds(10));
    process_.reset();
  }
  ~TestNats() {
    Stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string Url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string dir_;
  std::uint16_t port_ = 0;
  std::shared_ptr<platform::Process> process_;
};

class RelayClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto& why = TestPostgres::Get().Unavailable(); !why.empty()) {
      GTEST_SKIP() << "PostgreSQL: " << why;
    }
    if (auto why = nats_.Start(); !why.empty()) GTEST_SKIP() << why;
    uri_ = TestPostgres::Get().NewDatabase();
    ASSERT_FALSE(uri_.empty());
    for (auto* store : {&store_a_, &store_b_}) {
      auto s = Store::Open(uri_);
      ASSERT_TRUE(s) << s.error().message();
      *store = std::move(*s);
    }
    auto account = store_a_->CreateAccount("owner");
    ASSERT_TRUE(account);
    key_ = *store_a_->CreateApiKey(account->id, "");
    a_ = startNode(*store_a_, "node-a");
    b_ = startNode(*store_b_, "node-b");
    ASSERT_TRUE(a_ && b_);
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
  }

  std::unique_ptr<Server> startNode(Store& store, const std::string& node) {
    ServerOptions options;
    options.listen = "127.0.0.1:0";
    options.version = "test";
    options.bus_url = nats_.Url();
    options.node = node;
    // Every wait of these tests is bounded by this.
    options.call_timeout = std::chrono::seconds(20);
    auto server = Server::Start(options, store, log_->Attach());
    EXPECT_TRUE(server) << server.error().message();
    return server ? std::move(*server) : nullptr;
  }

  NewRemote registerRemote(std::uint16_t port, const std::string& name) {
    auto reply = HttpCall(port, "POST", "/api/remotes", {{"X-API-Key", key_}},
                          R"({"name":")" + name + R"("})");
    EXPECT_TRUE(reply && reply->status == 201) << (reply ? reply->body : reply.error().message());
    auto body = parseObject(reply ? reply->body : "{}");
    return NewRemote{std::string(body.at("id").as_string()), name,
                     std::string(body.at("secret").as_string())};
  }

  std::string statusOn(std::uint16_t port, const std::string& id) {
    auto reply = HttpCall(port, "GET", "/api/remotes", {{"X-API-Key", key_}});
    if (!reply || reply->status != 200) return "error";
    auto v = json::Parse(reply->body);
    if (!v || !v->is_array()) return "error";
    for (const auto& r : v->get_array()) {
      if (r.at("id").as_string() == id) return std::string(r.at("status").as_string());
    }
    return "missing";
  }
  // Waits (bounded) until the node reports the remote's status.
  bool waitStatus(std::uint16_t port, const std::string& id, std::string_view want) {
    for (int i = 0; i < 1000; ++i) {
      if (statusOn(port, id) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string mcpSession(std::uint16_t port) {
    auto reply = HttpCall(
        port, "POST", "/v1/mcp",
        {{"Authorization", "Bearer " + key_}, {"Content-Type", "application/json"}},
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
    EXPECT_TRUE(reply && reply->status == 200);
    return reply ? reply->Header("Mcp-Session-Id") : "";
  }
  // Starts an MCP read_file call on the node; the answer's body when it comes.
  std::future<std::string> readFile(std::uint16_t port, const std::string& session,
                                    const std::string& remote) {
    return std::async(std::launch::async, [this, port, session, remote] {
      auto reply =
          HttpCall(port, "POST", "/v1/mcp",
                   {{"Authorization", "Bearer " + key_}, {"Mcp-Session-Id", session}},
                   R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"read_file",)"
                   R"("arguments":{"path":"a.txt","remote":")" +
                       remote + R"("}}})");
      return reply ? reply->body : "http error: " + reply.error().message();
    });
  }

  // The daemon links again through node B: its lease moves there and B's calls reach it.
  void reconnectToB(const NewRemote& box, const std::string& session) {
    auto again = FakeRemote::Connect(b_->Port(), box.id, box.secret);
    ASSERT_TRUE(again);
    ASSERT_TRUE(waitStatus(b_->Port(), box.id, "online"));
    auto answer = readFile(b_->Port(), session, "box");
    auto call = again->NextRequest();
    again->Reply(call, R"({"content":[{"type":"text","text":"on b now"}]})");
    std::string body = answer.get();
    EXPECT_NE(body.find("on b now"), std::string::npos) << body;
    auto lease = store_b_->GetLease(box.id, std::chrono::system_clock::now());
    ASSERT_TRUE(lease && *lease);
    EXPECT_EQ((*lease)->node, "node-b");
  }

  TestNats nats_;
  std::string uri_;
  std::unique_ptr<Store> store_a_, store_b_;
  std::string key_;
  std::shared_ptr<testing::CapturedLog> log_ = std::make_shared<testing::CapturedLog>();
  std::unique_ptr<Server> a_, b_;
};

TEST_F(RelayClusterTest, RemoteLinkedToOneNodeIsUsedThroughMcpAndSshOnTheOther) {
  auto box = registerRemote(a_->Port(), "box");
  auto remote = FakeRemote::Connect(a_->Port(), box.id, box.secret);
  ASSERT_TRUE(remote);
  ASSERT_TRUE(waitStatus(b_->Port(), box.id, "online"));

  std::string session = mcpSession(b_->Port());
  // The tools the remote reported to node A are listed by node B.
  for (int i = 0; i < 500; ++i) {
    auto list = HttpCall(b_->Port(), "POST", "/v1/mcp",
                         {{"Authorization", "Bearer " + key_}, {"Mcp-Session-Id", session}},
                         R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    ASSERT_TRUE(list);
    if (list->body.find("execute_command") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_LT(i, 499) << list->body;
  }

  auto answer = readFile(b_->Port(), session, "box");
  auto call = remote->NextRequest();
  ASSERT_EQ(call.at("method"), "tools/call");
  EXPECT_EQ(call.at("params").at("arguments"), (bj::object{{"path", "a.txt"}}));
  remote->Reply(call, R"({"content":[{"type":"text","text":"from node a"}]})");
  std::string body = answer.get();
  EXPECT_NE(body.find("from node a"), std::string::npos) << body;
  EXPECT_EQ(body.find("isError"), std::string::npos) << body;

  // A daemon's failure comes back through both nodes as the tool's error.
  answer = readFile(b_->Port(), session, "box");
  call = remote->NextRequest();
  remote->Fail(call, -32000, "no such file: a.txt");
  body = answer.get();
  EXPECT_NE(body.find("no such file: a.txt"), std::string::npos) << body;

  // SSH through node B: output follows the session's subject back to B's client.
  auto client =
      WsPeer::Connect(b_->Port(), "/v1/ssh/" + box.id, {{"Authorization", "Bearer " + key_}});
  ASSERT_TRUE(client) << client.error().message();
  auto open = remote->NextRequest();
  ASSERT_EQ(open.at("method"), "ssh/open");
  std::string ssh_session(open.at("params").at("sessionId").as_string());
  remote->Reply(open, R"({"status":"opened"})");
  remote->Notify("ssh/output",
                 bj::object{{"sessionId", ssh_session}, {"data", Base64Encode("SSH-2.0-a\r\n")}});
  auto greeting = (*client)->Read();
  ASSERT_TRUE(greeting) << greeting.error().message();
  EXPECT_EQ(greeting->data, "SSH-2.0-a\r\n");
  std::string sent;
  for (int i = 0; i < 10; ++i) {
    std::string chunk = "chunk-" + std::to_string(i);
    sent += chunk;
    ASSERT_TRUE((*client)->SendBinary(chunk));
  }
  std::string received;
  while (received.size() < sent.size()) {
    auto data = remote->NextRequest();
    ASSERT_EQ(data.at("method"), "ssh/data");
    received += *Base64Decode(std::string(data.at("params").at("data").as_string()));
    remote->Reply(data, "{}");
  }
  EXPECT_EQ(received, sent);
}

// Sessions live in the shared store: a client needs no affinity to the node that began one.
TEST_F(RelayClusterTest, AnMcpSessionBegunOnOneNodeServesAndEndsOnTheOther) {
  auto box = registerRemote(a_->Port(), "box");
  auto remote = FakeRemote::Connect(a_->Port(), box.id, box.secret);
  ASSERT_TRUE(remote);
  ASSERT_TRUE(waitStatus(b_->Port(), box.id, "online"));
  auto post = [&](std::uint16_t port, const std::string& session, const std::string& body) {
    return HttpCall(port, "POST", "/v1/mcp",
                    {{"Authorization", "Bearer " + key_}, {"Mcp-Session-Id", session}}, body);
  };
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";

  std::string session = mcpSession(a_->Port());
  ASSERT_FALSE(session.empty());
  // The tools come once node B learns them from the lease; the session is valid all along.
  for (int i = 0;; ++i) {
    auto listed = post(b_->Port(), session, list);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->status, 200) << listed->body;
    if (listed->body.find("read_file") != std::string::npos) break;
    ASSERT_LT(i, 499) << listed->body;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  auto answer = readFile(b_->Port(), session, "box");
  auto call = remote->NextRequest();
  ASSERT_EQ(call.at("method"), "tools/call");
  remote->Reply(call, R"({"content":[{"type":"text","text":"session on b"}]})");
  std::string body = answer.get();
  EXPECT_NE(body.find("session on b"), std::string::npos) << body;

  // An id never issued is refused by both nodes alike.
  for (auto* node : {a_.get(), b_.get()}) {
    auto unknown = post(node->Port(), "never-issued", list);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404) << unknown->body;
  }

  auto ended = HttpCall(b_->Port(), "DELETE", "/v1/mcp",
                        {{"Authorization", "Bearer " + key_}, {"Mcp-Session-Id", session}});
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 204) << ended->body;
  for (auto* node : {a_.get(), b_.get()}) {
    auto refused = post(node->Port(), session, list);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 404) << refused->body;
  }
}

TEST_F(RelayClusterTest, TheNewestLinkWinsAcrossNodes) {
  auto box = registerRemote(a_->Port(), "box");
  auto first = FakeRemote::Connect(a_->Port(), box.id, box.secret);
  ASSERT_TRUE(first);
  ASSERT_TRUE(waitStatus(b_->Port(), box.id, "online"));
  auto second = FakeRemote::Connect(b_->Port(), box.id, box.secret);
  ASSERT_TRUE(second);

  // Node A closes its older link as the peer would be told of a replaced link.
  for (;;) {
    auto m = first->peer->Read(std::chrono::seconds(20));
    ASSERT_TRUE(m || m.error().message() != "timeout");
    if (!m) {
      EXPECT_NE(m.error().message().find("replaced"), std::string::npos) << m.error().message();
      break;
    }
  }
  // Calls through either node reach the one live link.
  for (auto* node : {a_.get(), b_.get()}) {
    ASSERT_TRUE(waitStatus(node->Port(), box.id, "online"));
    auto answer = readFile(node->Port(), mcpSession(node->Port()), "box");
    auto call = second->NextRequest();
    ASSERT_EQ(call.at("method"), "tools/call");
    second->Reply(call, R"({"content":[{"type":"text","text":"live link"}]})");
    std::string body = answer.get();
    EXPECT_NE(body.find("live link"), std::string::npos) << body;
  }
  auto lease = store_a_->GetLease(box.id, std::chrono::system_clock::now());
  ASSERT_TRUE(lease && *lease);
  EXPECT_EQ((*lease)->node, "node-b");
}

TEST_F(RelayClusterTest, WhenANodeStopsItsCallsFailAndTheRemoteMovesToAnother) {
  auto box = registerRemote(a_->Port(), "box");
  auto remote = FakeRemote::Connect(a_->Port(), box.id, box.secret);
  ASSERT_TRUE(remote);
  ASSERT_TRUE(waitStatus(b_->Port(), box.id, "online"));

  // A call through B is in flight on A's link when A goes.
  std::string session = mcpSession(b_->Port());
  auto answer = readFile(b_->Port(), session, "box");
  auto call = remote->NextRequest();
  ASSERT_EQ(call.at("method"), "tools/call");
  a_.reset();
  std::string body = answer.get();
  EXPECT_NE(body.find("\"isError\":true"), std::string::npos) << body;
  EXPECT_NE(body.find("remote disconnected"), std::string::npos) << body;

  reconnectToB(box, session);
}

// A node killed outright says nothing: the nodes whose calls it took find it gone.
TEST_F(RelayClusterTest, WhenANodeIsKilledItsCallsFailAndTheRemoteMovesToAnother) {
  char tmpl[] = "/tmp/relay-node-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  const std::string dir = tmpl;
  const std::uint16_t port = freePort();
  platform::ProcessOptions options;
  options.argv = {ORVEL_RELAY_BINARY,
                  "--store",
                  uri_,
                  "--bus",
                  nats_.Url(),
                  "--node",
                  "node-c",
                  "--listen",
                  "127.0.0.1:" + std::to_string(port),
                  "--data-dir",
                  dir,
                  "--log-file",
                  dir + "/relay.log"};
  auto node = platform::Process::Start(options);
  ASSERT_TRUE(node) << node.error().message();
  for (int i = 0; i < 1000 && !accepts(port); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(accepts(port));

  auto box = registerRemote(b_->Port(), "box");
  auto remote = FakeRemote::Connect(port, box.id, box.secret);
  ASSERT_TRUE(remote);
  ASSERT_TRUE(waitStatus(b_->Port(), box.id, "online"));
  std::string session = mcpSession(b_->Port());
  auto answer = readFile(b_->Port(), session, "box");
  ASSERT_EQ(remote->NextRequest().at("method"), "tools/call");
  ASSERT_TRUE((*node)->Kill());
  (void)(*node)->WaitFor(std::chrono::seconds(10));
  std::string body = answer.get();
  EXPECT_NE(body.find("\"isError\":true"), std::string::npos) << body;
  EXPECT_NE(body.find("went away"), std::string::npos) << body;

  reconnectToB(box, session);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST_F(RelayClusterTest, ABusOutageFailsCallsAcrossNodesAtOnce) {
  auto box = registerRemote(a_->Port(), "box");
  auto remote = FakeRemote::Connect(a_->Port(), box.id, box.secret);
  ASSERT_TRUE(remote);
  ASSERT_TRUE(waitStatus(b_->Port(), box.id, "online"));
  std::string session = mcpSession(b_->Port());

  // One call is on its way when the bus goes; the next one starts after.
  auto in_flight = readFile(b_->Port(), session, "box");
  ASSERT_EQ(remote->NextRequest().at("method"), "tools/call");
  nats_.Stop();
  std::string body = in_flight.get();
  EXPECT_NE(body.find("relay bus connection was lost"), std::string::npos) << body;
  body = readFile(b_->Port(), session, "box").get();
  EXPECT_NE(body.find("relay bus is unreachable"), std::string::npos) << body;

  // The node holding the link still serves it.
  auto local = readFile(a_->Port(), mcpSession(a_->Port()), "box");
  auto call = remote->NextRequest();
  remote->Reply(call, R"({"content":[{"type":"text","text":"local"}]})");
  body = local.get();
  EXPECT_NE(body.find("local"), std::string::npos) << body;
}

}  // namespace
}  // namespace orvel::relayserver
