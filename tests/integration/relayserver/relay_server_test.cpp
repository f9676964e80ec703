// The relay server over real sockets: REST and MCP over HTTP, remotes as real WebSocket
// peers, the SSH endpoint as a real WebSocket client.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <future>
#include <thread>

#include "core/base64.h"
#include "core/json.h"
#include "fake_remote.h"
#include "net_client.h"
#include "relayserver/server.h"
#include "relayserver/test_support.h"

namespace orvel::relayserver {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using testing::FakeRemote;
using testing::Headers;
using testing::HttpCall;
using testing::parseObject;
using testing::TempStore;
using testing::WsPeer;

// A bare TCP connection to the relay that the test holds open and writes to by hand.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~RawConnection() { ::close(fd_); }
  void Send(std::string_view text) {
    ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }
  // Whether the relay closed the connection within the time, reading whatever it sent.
  bool ClosedWithin(std::chrono::milliseconds wait) {
    auto end = std::chrono::steady_clock::now() + wait;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      received_.append(buf, static_cast<std::size_t>(n));
    }
    return false;
  }
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  std::string received_;
};

class RelayServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(std::chrono::seconds(70)); }

  void start(std::chrono::milliseconds idle, int threads = 2) {
    server_.reset();
    if (!account_) {
      account_ = *store_->CreateAccount("owner");
      key_ = *store_->CreateApiKey(account_->id, "");
      auto other = store_->CreateAccount("other");
      other_key_ = *store_->CreateApiKey(other->id, "");
    }
    ServerOptions options;
    options.listen = "127.0.0.1:0";
    options.link_idle_timeout = idle;
    options.threads = threads;
    options.version = "test";
    options.limits = limits_;
    options.max_link_message = max_link_message_;
    auto server = Server::Start(options, *store_, log_->Attach());
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    port_ = server_->Port();
  }

  NewRemote registerRemote(const std::string& name, const std::string& key = "") {
    auto reply = HttpCall(port_, "POST", "/api/remotes", {{"X-API-Key", key.empty() ? key_ : key}},
                          R"({"name":")" + name + R"("})");
    EXPECT_TRUE(reply && reply->status == 201) << (reply ? reply->body : reply.error().message());
    auto body = parseObject(reply ? reply->body : "{}");
    return NewRemote{std::string(body.at("id").as_string()), name,
                     std::string(body.at("secret").as_string())};
  }

  bj::array listRemotes() {
    auto reply = HttpCall(port_, "GET", "/api/remotes", {{"X-API-Key", key_}});
    EXPECT_TRUE(reply && reply->status == 200);
    auto v = json::Parse(reply ? reply->body : "[]");
    return v && v->is_array() ? v->get_array() : bj::array();
  }

  std::string statusOf(const std::string& id) {
    for (const auto& r : listRemotes()) {
      if (r.at("id").as_string() == id) return std::string(r.at("status").as_string());
    }
    return "missing";
  }

  // Waits until the remote's status is the wanted one.
  bool waitStatus(const std::string& id, std::string_view want) {
    for (int i = 0; i < 500; ++i) {
      if (statusOf(id) == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Starts an MCP session and returns its id.
  std::string mcpSession() {
    auto reply = HttpCall(
        port_, "POST", "/v1/mcp",
        {{"Authorization", "Bearer " + key_}, {"Content-Type", "application/json"}},
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
    EXPECT_TRUE(reply && reply->status == 200);
    return reply ? reply->Header("Mcp-Session-Id") : "";
  }

  Result<testing::HttpReply> mcp(const std::string& session, const std::string& body) {
    return HttpCall(port_, "POST", "/v1/mcp",
                    {{"Authorization", "Bearer " + key_}, {"Mcp-Session-Id", session}}, body);
  }

  TempStore store_;
  RelayLimits limits_;
  std::size_t max_link_message_ = 256u << 20;
  std::shared_ptr<testing::CapturedLog> log_ = std::make_shared<testing::CapturedLog>();
  std::optional<Account> account_;
  std::string key_, other_key_;
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
};

TEST_F(RelayServerTest, HealthAndRestOverHttp) {
  auto health = HttpCall(port_, "GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, R"({"status":"ok"})");

  // Every refused credential looks the same.
  for (const Headers& h : {Headers{}, Headers{{"X-API-Key", "orvel_wrong"}},
                           Headers{{"X-API-Key", key_ + "x"}}, Headers{{"X-API-Key", ""}}}) {
    auto reply = HttpCall(port_, "GET", "/api/remotes", h);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 401);
    EXPECT_EQ(reply->body, "unauthorized");
  }
  auto remote = registerRemote("desk");
  auto list = listRemotes();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("name"), "desk");
  EXPECT_EQ(list[0].at("status"), "offline");
  EXPECT_FALSE(list[0].as_object().contains("secret"));

  auto other = HttpCall(port_, "DELETE", "/api/remotes/" + remote.id, {{"X-API-Key", other_key_}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  auto deleted = HttpCall(port_, "DELETE", "/api/remotes/" + remote.id, {{"X-API-Key", key_}});
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 204);
  EXPECT_TRUE(listRemotes().empty());
  // A body beyond the limit is refused from its length alone, before it is read.
  auto big = testing::RawHttp(port_, "POST /api/remotes HTTP/1.1\r\nHost: x\r\nX-API-Key: " + key_ +
                                         "\r\nContent-Length: 2097152\r\n\r\n{");
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->status, 413);
  auto missing = HttpCall(port_, "GET", "/nowhere");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

// The MCP endpoint takes big bodies only with a valid key; the key is checked from the
// headers, so a refused request is answered without its body ever being sent.
TEST_F(RelayServerTest, McpChecksTheKeyBeforeReadingABigBody) {
  struct Case {
    std::string authorization;
    std::size_t length;
    int status;
  };
  const std::vector<Case> cases = {
      {"", 50u << 20, 401},
      {"Authorization: Bearer orvel_wrong\r\n", 50u << 20, 401},
      {"Authorization: Bearer " + key_ + "x\r\n", 2u << 20, 401},
      {"Authorization: Bearer " + key_ + "\r\n", 65u << 20, 413},
  };
  for (const auto& c : cases) {
    auto reply =
        testing::RawHttp(port_, "POST /v1/mcp HTTP/1.1\r\nHost: x\r\n" + c.authorization +
                                    "Content-Length: " + std::to_string(c.length) + "\r\n\r\n{");
    ASSERT_TRUE(reply) << c.authorization << ": " << reply.error().message();
    EXPECT_EQ(reply->status, c.status) << c.authorization;
    if (c.status == 401) {
      EXPECT_EQ(reply->body, "unauthorized");
    }
  }
  // With a valid key a body beyond the small limit of the other routes is read and served.
  std::string body =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";
  body.append(2u << 20, ' ');
  auto reply =
      HttpCall(port_, "POST", "/v1/mcp",
               {{"Authorization", "Bearer " + key_}, {"Content-Type", "application/json"}}, body);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 200) << reply->body;
}

TEST_F(RelayServerTest, RelayLinkNeedsTheRemotesOwnSecret) {
  auto a = registerRemote("a");
  auto b = registerRemote("b");
  struct Case {
    std::string target;
    Headers headers;
  } refused[] = {
      {"/v1/remote/" + a.id + "/ws", {}},
      {"/v1/remote/" + a.id + "/ws", {{"Authorization", "Bearer wrong"}}},
      {"/v1/remote/" + a.id + "/ws", {{"Authorization", "Bearer " + b.secret}}},
      {"/v1/remote/" + a.id + "/ws", {{"Authorization", "Basic " + a.secret}}},
      {"/v1/remote/unknown/ws", {{"Authorization", "Bearer " + a.secret}}},
  };
  for (const auto& c : refused) {
    auto peer = WsPeer::Connect(port_, c.target, c.headers);
    ASSERT_FALSE(peer);
    EXPECT_EQ(peer.error().message(), "status 401: unauthorized") << c.target;
  }
  EXPECT_EQ(statusOf(a.id), "offline");

  auto remote = FakeRemote::Connect(port_, a.id, a.secret);
  ASSERT_TRUE(remote);
  EXPECT_TRUE(waitStatus(a.id, "online"));
  auto record = store_->GetRemote(a.id);
  EXPECT_EQ((*record)->workspace, "/work/space");
  EXPECT_EQ((*record)->capabilities, (std::vector<std::string>{"files", "shell"}));
  EXPECT_TRUE((*record)->last_seen_at.has_value());
  // The relay answers pings.
  EXPECT_TRUE(remote->peer->Ping());
}

TEST_F(RelayServerTest, ANewLinkReplacesTheOldOne) {
  auto a = registerRemote("a");
  auto first = FakeRemote::Connect(port_, a.id, a.secret);
  ASSERT_TRUE(first);
  auto second = FakeRemote::Connect(port_, a.id, a.secret);
  ASSERT_TRUE(second);
  // The first link is closed by the relay.
  auto gone = first->peer->Read(10s);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("closed")) << gone.error().message();
  // It is told why, so that it does not take the link straight back.
  EXPECT_TRUE(gone.error().message().ends_with("(1001: remote link was replaced)"))
      << gone.error().message();
  EXPECT_EQ(statusOf(a.id), "online");

  // Calls now go to the second link.
  std::string session = mcpSession();
  auto call = std::async(std::launch::async, [&] {
    return mcp(
        session,
        R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"x"}}})");
  });
  auto req = second->NextRequest();
  EXPECT_EQ(req.at("method"), "tools/call");
  second->Reply(req, R"({"content":[{"text":"from second","type":"text"}]})");
  auto reply = call.get();
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->body.find("from second"), std::string::npos) << reply->body;

  second->peer->Close();
  EXPECT_TRUE(waitStatus(a.id, "offline"));
}

TEST_F(RelayServerTest, ConcurrentCallsAreMatchedToTheirAnswers) {
  auto a = registerRemote("a");
  auto remote = FakeRemote::Connect(port_, a.id, a.secret);
  ASSERT_TRUE(remote);
  std::string session = mcpSession();
  constexpr int kCalls = 8;
  std::vector<std::future<Result<testing::HttpReply>>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      return mcp(
          session,
          R"({"jsonrpc":"2.0","id":)" + std::to_string(100 + i) +
              R"(,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"f)" +
              std::to_string(i) + R"("}}})");
    }));
  }
  std::vector<bj::object> requests;
  for (int i = 0; i < kCalls; ++i) requests.push_back(remote->NextRequest());
  // Answer in reverse order, each with the path it asked for.
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    std::string path(it->at("params").at("arguments").at("path").as_string());
    remote->Reply(*it, R"({"content":[{"text":"contents of )" + path + R"(","type":"text"}]})");
  }
  for (int i = 0; i < kCalls; ++i) {
    auto reply = calls[i].get();
    ASSERT_TRUE(reply);
    auto body = parseObject(reply->body);
    EXPECT_EQ(body.at("id"), 100 + i);
    EXPECT_EQ(body.at("result").at("content").at(0).at("text").as_string(),
              "contents of f" + std::to_string(i));
  }

  // Garbage from the remote gets a parse error and the link stays up.
  ASSERT_TRUE(remote->peer->SendText("{oops"));
  auto err = remote->NextRequest();
  EXPECT_EQ(err.at("error").at("code"), -32700);
  EXPECT_TRUE(err.at("id").is_null());
  EXPECT_EQ(statusOf(a.id), "online");
}

TEST_F(RelayServerTest, LargeCallsTravelBothWays) {
  auto a = registerRemote("a");
  auto remote = FakeRemote::Connect(port_, a.id, a.secret);
  ASSERT_TRUE(remote);
  std::string session = mcpSession();
  const std::string content(3 << 20, 'w');  // larger than any non-MCP body may be
  auto call = std::async(std::launch::async, [&] {
    return mcp(
        session,
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_file","arguments":{"path":")" +
            content + R"("}}})");
  });
  auto req = remote->NextRequest();
  EXPECT_EQ(req.at("params").at("arguments").at("path").as_string().size(), content.size());
  remote->Reply(req, R"({"content":[{"text":")" + content + content + R"(","type":"text"}]})");
  auto reply = call.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(parseObject(reply->body).at("result").at("content").at(0).at("text").as_string().size(),
            2 * content.size());
}

TEST_F(RelayServerTest, StoppingClosesLinksAndFailsWaitingCalls) {
  auto a = registerRemote("a");
  auto remote = FakeRemote::Connect(port_, a.id, a.secret);
  ASSERT_TRUE(remote);
  std::string session = mcpSession();
  auto call = std::async(std::launch::async, [&] {
    return mcp(
        session,
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"x"}}})");
  });
  auto req = remote->NextRequest();  // never answered
  EXPECT_EQ(req.at("method"), "tools/call");
  server_->Stop();
  // The remote sees the relay go away, and the waiting call ends with an answer or a cut
  // connection rather than hanging.
  auto gone = remote->peer->Read(10s);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("closed")) << gone.error().message();
  auto reply = call.get();
  if (reply) {
    EXPECT_NE(reply->body.find("isError"), std::string::npos) << reply->body;
  }
  EXPECT_FALSE(HttpCall(port_, "GET", "/health"));
}

// The database's write lock, taken from a second connection as another process would.
class WriteLock {
 public:
  explicit WriteLock(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~WriteLock() {
    Release();
    sqlite3_close(db_);
  }
  void Release() {
    if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  }

 private:
  sqlite3* db_ = nullptr;
};

TEST_F(RelayServerTest, LinksAndRequestsAreServedWhileAWriteWaitsForTheDatabase) {
  start(70s, /*threads=*/1);  // one I/O thread: anything blocking it stalls every connection
  auto a = registerRemote("a");
  auto remote = FakeRemote::Connect(port_, a.id, a.secret);
  ASSERT_TRUE(remote);

  WriteLock lock(store_.Path());
  // The relay's write of the new workspace now waits for the lock (up to its 5 s busy timeout).
  remote->Notify("system/workspace-updated",
                 bj::object{{"workspace", "/moved"}, {"gitRemote", ""}});
  auto registering = std::async(std::launch::async, [&] {
    return HttpCall(port_, "POST", "/api/remotes", {{"X-API-Key", key_}}, R"({"name":"b"})");
  });
  // The same link keeps reading (the pong comes from its read loop, after the notification),
  // and other connections are served, all before the lock is released.
  EXPECT_TRUE(remote->peer->Ping(3s));
  auto health = HttpCall(port_, "GET", "/health");
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(health->status, 200);
  lock.Release();

  // The waiting statements went through once the lock was free.
  auto registered = registering.get();
  ASSERT_TRUE(registered) << registered.error().message();
  EXPECT_EQ(registered->status, 201) << registered->body;
  bool moved = false;
  for (int i = 0; i < 500 && !moved; ++i) {
    for (const auto& r : listRemotes()) {
      if (r.at("id").as_string() == a.id && r.at("workspace").as_string() == "/moved") moved = true;
    }
    if (!moved) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(moved);
}

TEST_F(RelayServerTest, ASilentLinkIsDropped) {
  start(2s);
  auto a = registerRemote("quiet");
  auto peer = WsPeer::Connect(port_, "/v1/remote/" + a.id + "/ws",
                              {{"Authorization", "Bearer " + a.secret}}, /*reading=*/false);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(waitStatus(a.id, "online"));
  // Nothing is read, so the relay's ping goes unanswered and the link is dropped.
  EXPECT_TRUE(waitStatus(a.id, "offline"));
  (*peer)->StartReading();
  for (;;) {
    auto m = (*peer)->Read(10s);
    if (!m) {
      EXPECT_TRUE(m.error().message().starts_with("closed")) << m.error().message();
      break;
    }
  }
}

TEST_F(RelayServerTest, SshEndpointBridgesBytesThroughTheRemoteLink) {
  auto a = registerRemote("a");
  // Refusals come before anything reaches the remote.
  auto offline = WsPeer::Connect(port_, "/v1/ssh/" + a.id, {{"Authorization", "Bearer " + key_}});
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().message(), "status 503: remote is offline");

  auto remote = FakeRemote::Connect(port_, a.id, a.secret);
  ASSERT_TRUE(remote);
  struct Case {
    Headers headers;
    std::string error;
  } refused[] = {{{}, "status 401: unauthorized"},
                 {{{"Authorization", "Bearer " + a.secret}}, "status 401: unauthorized"},
                 {{{"Authorization", "Bearer " + other_key_}}, "status 404: remote not found"}};
  for (const auto& c : refused) {
    auto peer = WsPeer::Connect(port_, "/v1/ssh/" + a.id, c.headers);
    ASSERT_FALSE(peer);
    EXPECT_EQ(peer.error().message(), c.error);
  }

  auto client = WsPeer::Connect(port_, "/v1/ssh/" + a.id, {{"Authorization", "Bearer " + key_}});
  ASSERT_TRUE(client) << client.error().message();
  auto open = remote->NextRequest();
  EXPECT_EQ(open.at("method"), "ssh/open");
  std::string session(open.at("params").at("sessionId").as_string());
  EXPECT_EQ(session.size(), 32u);
  remote->Reply(open, R"({"status":"opened"})");

  // The server's greeting travels back as a binary message.
  remote->Notify("ssh/output",
                 bj::object{{"sessionId", session}, {"data", Base64Encode("SSH-2.0-test\r\n")}});
  auto greeting = (*client)->Read();
  ASSERT_TRUE(greeting);
  EXPECT_TRUE(greeting->binary);
  EXPECT_EQ(greeting->data, "SSH-2.0-test\r\n");

  // Client bytes arrive as ssh/data requests, in order.
  std::string sent;
  for (int i = 0; i < 20; ++i) {
    std::string chunk = "chunk-" + std::to_string(i) + std::string(1, '\0');
    sent += chunk;
    ASSERT_TRUE((*client)->SendBinary(chunk));
  }
  std::string received;
  while (received.size() < sent.size()) {
    auto data = remote->NextRequest();
    ASSERT_EQ(data.at("method"), "ssh/data");
    EXPECT_EQ(data.at("params").at("sessionId").as_string(), session);
    received += *Base64Decode(data.at("params").at("data").as_string());
    remote->Reply(data, R"({"status":"ok"})");
  }
  EXPECT_EQ(received, sent);

  // Output for another session id goes nowhere; closing the client sends ssh/close.
  remote->Notify("ssh/output", bj::object{{"sessionId", "other"}, {"data", Base64Encode("x")}});
  (*client)->Close();
  auto close = remote->NextRequest();
  EXPECT_EQ(close.at("method"), "ssh/close");
  EXPECT_EQ(close.at("params").at("sessionId").as_string(), session);
}

// Output for a client that does not read is queued only up to a small cap; past it the
// session is cut and the remote told to close it.
TEST_F(RelayServerTest, SshSessionOfAClientThatDoesNotReadIsClosed) {
  auto a = registerRemote("a");
  auto remote = FakeRemote::Connect(port_, a.id, a.secret);
  ASSERT_TRUE(remote);
  auto client = WsPeer::Connect(port_, "/v1/ssh/" + a.id, {{"Authorization", "Bearer " + key_}},
                                /*reading=*/false);
  ASSERT_TRUE(client) << client.error().message();
  auto open = remote->NextRequest();
  ASSERT_EQ(open.at("method"), "ssh/open");
  std::string session(open.at("params").at("sessionId").as_string());
  remote->Reply(open, R"({"status":"opened"})");
  const std::string chunk = Base64Encode(std::string(1u << 20, 'x'));
  for (int i = 0; i < 48; ++i) {
    remote->Notify("ssh/output", bj::object{{"sessionId", session}, {"data", chunk}});
  }
  auto close = remote->NextRequest(20s);
  EXPECT_EQ(close.at("method"), "ssh/close");
  EXPECT_EQ(close.at("params").at("sessionId").as_string(), session);
}

TEST_F(RelayServerTest, SshSessionEndsWhenTheRemoteRefusesIt) {
  auto a = registerRemote("a");
  auto remote = FakeRemote::Connect(port_, a.id, a.secret);
  ASSERT_TRUE(remote);
  auto client = WsPeer::Connect(port_, "/v1/ssh/" + a.id, {{"Authorization", "Bearer " + key_}});
  ASSERT_TRUE(client);
  auto open = remote->NextRequest();
  remote->Fail(open, -32000, "failed to connect to ssh server: refused");
  auto end = (*client)->Read();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().message().starts_with("closed")) << end.error().message();
}

// A remote that stops reading is cut once a few MB wait for it, with a line saying why,
// and the calls that went out on its link fail instead of waiting for their time-out.
TEST_F(RelayServerTest, ARemoteThatDoesNotReadIsCutOnceItsQueueIsFull) {
  limits_.link_queue_bytes = 1u << 20;
  start(70s);
  auto a = registerRemote("a");
  auto remote = FakeRemote::Connect(port_, a.id, a.secret);
  ASSERT_TRUE(remote);
  std::string session = mcpSession();
  auto peer = WsPeer::Connect(port_, "/v1/remote/" + a.id + "/ws",
                              {{"Authorization", "Bearer " + a.secret}}, /*reading=*/false);
  ASSERT_TRUE(peer);  // replaces the reading link with one that never reads
  ASSERT_TRUE((*peer)->SendText(
      R"({"jsonrpc":"2.0","method":"system/handshake","params":{"capabilities":["files"]}})"));
  const std::string path(900u << 10, 'p');
  std::vector<std::future<Result<testing::HttpReply>>> calls;
  for (int i = 0; i < 40; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      return mcp(
          session,
          R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_file","arguments":{"path":")" +
              path + R"("}}})");
    }));
  }
  for (auto& c : calls) {
    ASSERT_EQ(c.wait_for(60s), std::future_status::ready);
    auto reply = c.get();
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_NE(reply->body.find("isError"), std::string::npos);
  }
  EXPECT_TRUE(waitStatus(a.id, "offline"));
  EXPECT_EQ(log_->Matching("does not read its output").size(), 1u);
}

// Big tool calls waiting for a remote that is busy receiving do not count against the queue
// limit of the small frames: the remote is not cut, and gets everything once it reads.
TEST_F(RelayServerTest, LargeCallsWaitingForASlowRemoteDoNotCutItsLink) {
  limits_.link_queue_bytes = 1u << 20;
  limits_.large_requests = limits_.large_requests_per_account = 4;
  start(70s);
  auto a = registerRemote("a");
  auto peer = WsPeer::Connect(port_, "/v1/remote/" + a.id + "/ws",
                              {{"Authorization", "Bearer " + a.secret}}, /*reading=*/false);
  ASSERT_TRUE(peer);
  FakeRemote remote;
  remote.peer = std::move(*peer);
  remote.Notify("system/handshake", bj::object{{"capabilities", bj::array{"files"}}});
  ASSERT_TRUE(waitStatus(a.id, "online"));
  std::string session = mcpSession();
  std::vector<std::future<Result<testing::HttpReply>>> calls;
  auto call = [&](std::size_t size) {
    calls.push_back(std::async(std::launch::async, [&, size] {
      return mcp(
          session,
          R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_file","arguments":{"path":")" +
              std::string(size, 'p') + R"("}}})");
    }));
  };
  // More than the loopback socket buffers take (up to 32 MiB receiving, 4 MiB sending), then
  // small calls behind them.
  for (int i = 0; i < 3; ++i) call(20u << 20);
  std::this_thread::sleep_for(1s);
  for (int i = 0; i < 3; ++i) call(100u << 10);
  std::this_thread::sleep_for(500ms);
  remote.peer->StartReading();
  for (std::size_t answered = 0; answered < calls.size();) {
    auto req = remote.NextRequest(30s);
    ASSERT_TRUE(req.contains("method"));
    if (req.at("method") == "tools/list") continue;
    remote.Reply(req, R"({"content":[]})");
    ++answered;
  }
  for (auto& c : calls) {
    auto reply = c.get();
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->body.find("isError"), std::string::npos) << reply->body.substr(0, 200);
  }
  EXPECT_EQ(statusOf(a.id), "online");
  EXPECT_TRUE(log_->Matching("does not read its output").empty());
}

TEST_F(RelayServerTest, TheRelayLogsWhyItDroppedALink) {
  max_link_message_ = 1u << 20;
  start(70s);
  auto a = registerRemote("a");
  auto remote = FakeRemote::Connect(port_, a.id, a.secret);
  ASSERT_TRUE(remote);
  // The relay may cut the connection before the whole frame is written.
  (void)remote->peer->SendText(std::string(2u << 20, ' '));
  auto gone = remote->peer->Read(10s);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(waitStatus(a.id, "offline"));
  auto lines = log_->Matching("remote link dropped");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("over the limit"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(a.id), std::string::npos) << lines[0];
}

// Large MCP bodies are read a few at a time, and one account cannot take every place.
TEST_F(RelayServerTest, LargeRequestsAreCappedGloballyAndPerAccount) {
  limits_.large_requests = 2;
  limits_.large_requests_per_account = 1;
  start(70s);
  auto third = store_->CreateAccount("third");
  std::string third_key = *store_->CreateApiKey(third->id, "");
  auto head = [](const std::string& key, std::size_t length) {
    return "POST /v1/mcp HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n{";
  };
  // A refusal comes at once, before any of the body is sent; an accepted upload waits for it.
  auto refused = [&](const std::string& key) {
    RawConnection c(port_);
    c.Send(head(key, 4u << 20));
    return c.ClosedWithin(2s) && c.received().starts_with("HTTP/1.1 503");
  };
  // Each slow upload holds its place while its body trickles in.
  auto mine = std::make_unique<RawConnection>(port_);
  mine->Send(head(key_, 4u << 20));
  EXPECT_FALSE(mine->ClosedWithin(200ms));
  EXPECT_TRUE(refused(key_));  // the owner's one place is taken
  auto small = HttpCall(port_, "POST", "/v1/mcp", {{"Authorization", "Bearer " + key_}}, "{}");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 202);  // small bodies are not counted
  RawConnection theirs(port_);
  theirs.Send(head(other_key_, 4u << 20));
  EXPECT_FALSE(theirs.ClosedWithin(200ms));
  EXPECT_TRUE(refused(third_key));  // every place is taken
  mine.reset();
  bool accepted = false;
  for (int i = 0; i < 20 && !accepted; ++i) accepted = !refused(third_key);
  EXPECT_TRUE(accepted);
}

TEST_F(RelayServerTest, QuotasOfAnAccountLeaveOtherAccountsAlone) {
  limits_.remotes_per_account = 2;
  limits_.links_per_account = 1;
  start(70s);
  auto a = registerRemote("a");
  auto b = registerRemote("b");
  auto refused = HttpCall(port_, "POST", "/api/remotes", {{"X-API-Key", key_}}, R"({"name":"c"})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, "this account has reached its limit of 2 remotes");
  auto theirs = registerRemote("d", other_key_);

  auto link_a = FakeRemote::Connect(port_, a.id, a.secret);
  ASSERT_TRUE(link_a);
  auto link_b = WsPeer::Connect(port_, "/v1/remote/" + b.id + "/ws",
                                {{"Authorization", "Bearer " + b.secret}});
  ASSERT_FALSE(link_b);
  EXPECT_EQ(link_b.error().message(), "status 429: too many connected remotes for this account");
  // The same remote reconnecting replaces its link; another account connects as usual.
  auto again = FakeRemote::Connect(port_, a.id, a.secret);
  ASSERT_TRUE(again);
  auto link_d = FakeRemote::Connect(port_, theirs.id, theirs.secret);
  ASSERT_TRUE(link_d);
}

TEST_F(RelayServerTest, ConnectionsPerAddressAreCapped) {
  limits_.connections_per_address = 3;
  start(70s);
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<RawConnection>(port_));
  RawConnection extra(port_);
  EXPECT_TRUE(extra.ClosedWithin(10s));
  EXPECT_FALSE(HttpCall(port_, "GET", "/health"));
  held.pop_back();
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    auto health = HttpCall(port_, "GET", "/health");
    served = health && health->status == 200;
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

// Idle connections that never showed a credential get a short time once there are many;
// a connection whose key was good keeps the usual time.
TEST_F(RelayServerTest, UnauthenticatedIdleConnectionsAreShortLivedUnderPressure) {
  limits_.unauthenticated_pressure = 2;
  limits_.pressure_idle = 200ms;
  start(70s);
  RawConnection authed(port_);
  authed.Send("GET /api/remotes HTTP/1.1\r\nHost: x\r\nX-API-Key: " + key_ + "\r\n\r\n");
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<RawConnection>(port_));
  EXPECT_TRUE(idle.back()->ClosedWithin(10s));
  EXPECT_FALSE(authed.ClosedWithin(1s));
  EXPECT_NE(authed.received().find("200 OK"), std::string::npos) << authed.received();
}

}  // namespace
}  // namespace orvel::relayserver
