#include "relayserver/mcp.h"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <optional>

#include "relayserver/rest.h"
#include "relayserver/test_support.h"

namespace orvel::relayserver {
namespace {

namespace bj = boost::json;
using testing::RecordingLink;
using testing::TempStore;

class McpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto account = store_->CreateAccount("owner");
    ASSERT_TRUE(account);
    account_ = *account;
    key_ = *store_->CreateApiKey(account_.id, "");
    auto other = store_->CreateAccount("other");
    other_key_ = *store_->CreateApiKey(other->id, "");
    McpOptions options;
    options.allowed_origin_hosts = {"relay.example.com"};
    options.server_version = "9.9.9";
    mcp_ = std::make_unique<McpEndpoint>(*store_, hub_, Catalogue::Default(), Logger::Discard(),
                                         options);
  }

  // Registers a remote and brings it online with the given tools.
  std::pair<RemoteRecord, std::shared_ptr<RecordingLink>> online(
      const std::string& name, std::vector<std::string> tools = {"read_file", "execute_command"}) {
    auto created = store_->CreateRemote(account_.id, name);
    auto record = **store_->GetRemote(created->id);
    auto link = std::make_shared<RecordingLink>();
    auto id = hub_.Attach(record, link);
    hub_.OnFrame(record.id, id, R"({"jsonrpc":"2.0","method":"system/handshake","params":{}})");
    bj::array list;
    for (auto& t : tools) list.emplace_back(bj::object{{"name", t}});
    bj::object result{{"tools", list}};
    std::string ask_id = json::Write(link->Last().at("id"));
    hub_.OnFrame(
        record.id, id,
        R"({"jsonrpc":"2.0","id":)" + ask_id + R"(,"result":)" + json::Write(result) + "}");
    links_[record.id] = id;
    return {record, link};
  }

  HttpRequest post(std::string body, std::string key = "") {
    HttpRequest req;
    req.method = "POST";
    req.path = "/v1/mcp";
    req.headers.emplace_back("authorization", "Bearer " + (key.empty() ? key_ : key));
    if (!session_.empty()) req.headers.emplace_back("mcp-session-id", session_);
    req.body = std::move(body);
    return req;
  }

  HttpResponse handle(const HttpRequest& req) {
    std::optional<HttpResponse> out;
    mcp_->Handle(req, [&](HttpResponse r) { out = std::move(r); });
    EXPECT_TRUE(out.has_value());
    return out ? *out : HttpResponse{};
  }

  bj::object rpc(std::string body) {
    auto res = handle(post(std::move(body)));
    EXPECT_EQ(res.status, 200) << res.body;
    auto v = json::Parse(res.body);
    EXPECT_TRUE(v && v->is_object()) << res.body;
    return v && v->is_object() ? v->get_object() : bj::object();
  }

  void initialize() {
    auto res = handle(post(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"));
    ASSERT_EQ(res.status, 200) << res.body;
    for (auto& [k, v] : res.headers) {
      if (k == "Mcp-Session-Id") session_ = v;
    }
    ASSERT_FALSE(session_.empty());
  }

  TempStore store_;
  DbThread db_;
  Hub hub_{*store_, db_, Logger::Discard(), std::chrono::seconds(30)};
  Account account_;
  std::string key_, other_key_, session_;
  std::unique_ptr<McpEndpoint> mcp_;
  std::map<std::string, std::uint64_t> links_;
};

TEST_F(McpTest, CredentialsOriginsAndSessionsAreChecked) {
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";
  for (std::string key : {"orvel_wrong", "Bearer"}) {
    auto res = handle(post(init, key));
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body, "unauthorized");
  }
  HttpRequest no_key = post(init);
  no_key.headers.clear();
  EXPECT_EQ(handle(no_key).status, 401);

  struct OriginCase {
    std::string origin;
    int status;
  } origins[] = {{"https://evil.example", 403},      {"null", 403},
                 {"http://localhost:3000", 200},     {"http://127.0.0.1", 200},
                 {"https://relay.example.com", 200}, {"https://relay.example.com.evil.io", 403}};
  for (const auto& c : origins) {
    HttpRequest req = post(init);
    req.headers.emplace_back("origin", c.origin);
    EXPECT_EQ(handle(req).status, c.status) << c.origin;
  }

  EXPECT_EQ(handle(post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})")).status, 400);
  session_ = "unknown";
  EXPECT_EQ(handle(post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})")).status, 404);
  initialize();
  EXPECT_EQ(rpc(R"({"jsonrpc":"2.0","id":2,"method":"ping"})").at("result"), bj::object());
  // Another account's key cannot use this session.
  EXPECT_EQ(handle(post(R"({"jsonrpc":"2.0","id":3,"method":"ping"})", other_key_)).status, 404);

  HttpRequest get = post("");
  get.method = "GET";
  EXPECT_EQ(handle(get).status, 405);
  HttpRequest del = post("");
  del.method = "DELETE";
  EXPECT_EQ(handle(del).status, 204);
  EXPECT_EQ(handle(post(R"({"jsonrpc":"2.0","id":4,"method":"ping"})")).status, 404);
}

// Sessions are limited per account: an account's new session pushes out its own oldest one,
// never another account's.
TEST_F(McpTest, AnAccountEvictsOnlyItsOwnSessions) {
  McpOptions options;
  options.max_sessions = 5;
  options.sessions_per_account = 3;
  McpEndpoint mcp(*store_, hub_, Catalogue::Default(), Logger::Discard(), options);
  auto third = store_->CreateAccount("third");
  std::string third_key = *store_->CreateApiKey(third->id, "");
  auto send = [&](const std::string& key, const std::string& session, std::string body) {
    HttpRequest req = post(std::move(body), key);
    req.headers.clear();
    req.headers.emplace_back("authorization", "Bearer " + key);
    if (!session.empty()) req.headers.emplace_back("mcp-session-id", session);
    std::optional<HttpResponse> out;
    mcp.Handle(req, [&](HttpResponse r) { out = std::move(r); });
    return out ? *out : HttpResponse{};
  };
  auto open = [&](const std::string& key) {
    auto res = send(
        key, "",
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
    for (auto& [k, v] : res.headers) {
      if (k == "Mcp-Session-Id") return v;
    }
    ADD_FAILURE() << res.body;
    return std::string();
  };
  auto alive = [&](const std::string& key, const std::string& session) {
    return send(key, session, R"({"jsonrpc":"2.0","id":2,"method":"ping"})").status == 200;
  };
  std::string theirs = open(other_key_);  // the oldest of all
  std::string mine1 = open(key_);
  std::string mine2 = open(key_);
  std::string mine3 = open(key_);
  std::string mine4 = open(key_);  // the owner's fourth: its own oldest goes
  std::string third1 = open(third_key);
  // The table is full: the newcomer's session costs the account holding the most.
  std::string third2 = open(third_key);
  struct Case {
    const std::string& key;
    const std::string& session;
    bool alive;
  } cases[] = {{other_key_, theirs, true}, {key_, mine1, false}, {key_, mine2, false},
               {key_, mine3, true},        {key_, mine4, true},  {third_key, third1, true},
               {third_key, third2, true}};
  for (const auto& c : cases) EXPECT_EQ(alive(c.key, c.session), c.alive) << c.session;
}

// Two endpoints on one store stand for two relay nodes: a session is valid on both, ends on
// both, and the account's limit counts the sessions begun on either.
TEST_F(McpTest, SharedSessionsLiveInTheStore) {
  McpOptions options;
  options.shared_sessions = true;
  options.sessions_per_account = 2;
  McpEndpoint node_a(*store_, hub_, Catalogue::Default(), Logger::Discard(), options);
  McpEndpoint node_b(*store_, hub_, Catalogue::Default(), Logger::Discard(), options);
  auto send = [&](McpEndpoint& node, const std::string& method, const std::string& key,
                  const std::string& session, std::string body) {
    HttpRequest req = post(std::move(body), key);
    req.method = method;
    req.headers.clear();
    req.headers.emplace_back("authorization", "Bearer " + key);
    if (!session.empty()) req.headers.emplace_back("mcp-session-id", session);
    std::optional<HttpResponse> out;
    node.Handle(req, [&](HttpResponse r) { out = std::move(r); });
    return out ? out->status : 0;
  };
  auto open = [&](McpEndpoint& node, const std::string& key) {
    HttpRequest req = post(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
        key);
    std::optional<HttpResponse> out;
    node.Handle(req, [&](HttpResponse r) { out = std::move(r); });
    if (!out) return std::string();
    for (auto& [k, v] : out->headers) {
      if (k == "Mcp-Session-Id") return v;
    }
    ADD_FAILURE() << out->body;
    return std::string();
  };
  const std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";

  std::string first = open(node_a, key_);
  EXPECT_EQ(send(node_b, "POST", key_, first, ping), 200);
  EXPECT_EQ(send(node_b, "POST", other_key_, first, ping), 404) << "another account's session";
  EXPECT_EQ(send(node_a, "DELETE", other_key_, first, ""), 404);

  // Sessions begun on either node count against the account: the oldest ends.
  std::string second = open(node_b, key_);
  std::string third = open(node_a, key_);
  EXPECT_EQ(send(node_a, "POST", key_, first, ping), 404);
  EXPECT_EQ(send(node_a, "POST", key_, second, ping), 200);
  EXPECT_EQ(send(node_b, "POST", key_, third, ping), 200);

  EXPECT_EQ(send(node_b, "DELETE", key_, second, ""), 204);
  EXPECT_EQ(send(node_a, "POST", key_, second, ping), 404);
  EXPECT_EQ(send(node_a, "DELETE", key_, second, ""), 404);
  // The in-process table of either endpoint was never used.
  EXPECT_EQ(send(*mcp_, "POST", key_, third, ping), 404);
}

TEST_F(McpTest, InitializeNegotiatesTheProtocolVersion) {
  struct Case {
    std::string asked, answered;
  } cases[] = {{"2025-06-18", "2025-06-18"},
               {"2024-11-05", "2024-11-05"},
               {"2025-11-25", "2025-11-25"},
               {"1999-01-01", "2025-11-25"}};
  for (const auto& c : cases) {
    auto reply =
        rpc(R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{"protocolVersion":")" +
            c.asked + R"("}})");
    EXPECT_EQ(reply.at("id"), "a");
    EXPECT_EQ(reply.at("result").at("protocolVersion"), bj::value(c.answered)) << c.asked;
    EXPECT_EQ(reply.at("result").at("serverInfo").at("version"), "9.9.9");
  }
  initialize();
  auto res = handle(post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  EXPECT_EQ(res.status, 202);
  EXPECT_TRUE(res.body.empty());
  HttpRequest bad_version = post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  bad_version.headers.emplace_back("mcp-protocol-version", "2000-01-01");
  EXPECT_EQ(handle(bad_version).status, 400);
  EXPECT_EQ(handle(post("{nope")).status, 400);
  EXPECT_EQ(rpc(R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})").at("error").at("code"),
            -32601);
}

TEST_F(McpTest, MalformedRequestsGetJsonRpcErrors) {
  initialize();
  online("laptop");
  struct Case {
    std::string body;
    int status;
    std::int64_t code;
  } cases[] = {
      {"", 400, -32700},
      {"null", 400, -32600},
      {"[]", 400, -32600},
      {R"("text")", 400, -32600},
      {std::string(5000, '[') + std::string(5000, ']'), 400, -32700},
      {R"({"jsonrpc":"2.0","id":1,"method":7})", 400, -32600},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", 200, -32602},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":[1]})", 200, -32602},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":5}})", 200, -32602},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_file","arguments":[]}})",
       200, -32602},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_file","arguments":{"remote":{}}}})",
       200, -32602},
      {R"({"jsonrpc":"2.0","id":"s","method":"nope"})", 200, -32601},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":"x"})", 200, -32602},
  };
  for (const auto& c : cases) {
    auto res = handle(post(c.body));
    EXPECT_EQ(res.status, c.status) << c.body.substr(0, 80);
    auto v = json::Parse(res.body);
    ASSERT_TRUE(v && v->is_object()) << res.body;
    EXPECT_EQ(v->at("error").at("code"), c.code) << c.body.substr(0, 80);
  }
  // An id that is not a string or a number is refused and never echoed.
  for (std::string id : {R"({"odd":[1]})", "[1]", "true", "false"}) {
    auto res = handle(post(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})"));
    EXPECT_EQ(res.status, 400) << id;
    EXPECT_EQ(
        res.body,
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: id must be a string or a number"}})")
        << id;
  }
}

TEST_F(McpTest, ToolsOfTheOnlyRemoteAreListedAndCallsForwarded) {
  initialize();
  EXPECT_TRUE(rpc(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")
                  .at("result")
                  .at("tools")
                  .as_array()
                  .empty());
  auto [remote, link] = online("laptop", {"read_file", "custom_tool"});
  auto tools = rpc(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})").at("result").at("tools");
  ASSERT_EQ(tools.as_array().size(), 2u);
  const auto& read = tools.as_array()[0].as_object();
  EXPECT_EQ(read.at("name"), "read_file");
  EXPECT_EQ(read.at("inputSchema").at("type"), "object");
  EXPECT_TRUE(read.at("inputSchema").at("properties").as_object().contains("remote"));
  EXPECT_EQ(read.at("inputSchema").at("required"), (bj::array{"path"}));
  EXPECT_EQ(tools.as_array()[1].at("name"), "custom_tool");

  // The call goes out without "remote" and its answer comes back as the result.
  std::optional<HttpResponse> out;
  mcp_->Handle(
      post(
          R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"a.txt","remote":"laptop"}}})"),
      [&](HttpResponse r) { out = std::move(r); });
  EXPECT_FALSE(out.has_value());
  auto sent = link->Last();
  EXPECT_EQ(sent.at("method"), "tools/call");
  EXPECT_EQ(json::Write(sent.at("params")), R"({"name":"read_file","arguments":{"path":"a.txt"}})");
  hub_.OnFrame(remote.id, links_[remote.id],
               R"({"jsonrpc":"2.0","id":)" + json::Write(sent.at("id")) +
                   R"(,"result":{"content":[{"text":"hello","type":"text"}]}})");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->body,
            R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"text":"hello","type":"text"}]}})");

  // A tool's failure is a result with isError.
  out.reset();
  mcp_->Handle(
      post(
          R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"gone.txt"}}})"),
      [&](HttpResponse r) { out = std::move(r); });
  sent = link->Last();
  hub_.OnFrame(remote.id, links_[remote.id],
               R"({"jsonrpc":"2.0","id":)" + json::Write(sent.at("id")) +
                   R"(,"error":{"code":-32000,"message":"stat file: no such file"}})");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(
      out->body,
      R"({"jsonrpc":"2.0","id":10,"result":{"content":[{"type":"text","text":"stat file: no such file"}],"isError":true}})");

  auto unknown = rpc(
      R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"execute_command","arguments":{}}})");
  EXPECT_EQ(unknown.at("error").at("code"), -32602);
}

TEST_F(McpTest, CallsWithMissingOrMistypedArgumentsNeverReachTheRemote) {
  initialize();
  auto [remote, link] = online("laptop", {"write_file", "str_replace", "custom_tool"});
  std::size_t before = link->Frames().size();
  struct Case {
    std::string call;  // "params" of tools/call
    std::string message;
  } cases[] = {
      {R"({"name":"write_file","arguments":{"path":"greet.txt"}})", "content is required"},
      {R"({"name":"write_file","arguments":{"path":7,"content":"x","remote":"laptop"}})",
       "path must be a string"},
      {R"({"name":"str_replace","arguments":{"path":"a","old_string":"x"}})",
       "new_string is required"},
  };
  for (const auto& c : cases) {
    auto reply = rpc(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":)" + c.call + "}");
    EXPECT_EQ(reply.at("id"), 4);
    EXPECT_EQ(reply.at("error").at("code"), -32602) << c.call;
    EXPECT_EQ(reply.at("error").at("message"), bj::value(c.message)) << c.call;
  }
  EXPECT_EQ(link->Frames().size(), before);

  // A tool the catalogue does not describe is forwarded with whatever arguments it got.
  std::optional<HttpResponse> out;
  mcp_->Handle(
      post(
          R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"custom_tool","arguments":{"path":7}}})"),
      [&](HttpResponse r) { out = std::move(r); });
  ASSERT_EQ(link->Frames().size(), before + 1);
  auto sent = link->Last();
  EXPECT_EQ(json::Write(sent.at("params")), R"({"name":"custom_tool","arguments":{"path":7}})");
  hub_.OnFrame(
      remote.id, links_[remote.id],
      R"({"jsonrpc":"2.0","id":)" + json::Write(sent.at("id")) + R"(,"result":{"content":[]}})");
  EXPECT_TRUE(out.has_value());
}

TEST_F(McpTest, SeveralRemotesNeedTheRemoteArgument) {
  initialize();
  auto [a, link_a] = online("alpha");
  auto [b, link_b] = online("beta");
  auto tools = rpc(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})").at("result").at("tools");
  auto required = tools.as_array()[0].at("inputSchema").at("required").as_array();
  EXPECT_NE(std::find(required.begin(), required.end(), bj::value("remote")), required.end());

  struct Case {
    std::string remote;  // raw JSON of the argument, empty to leave it out
    std::int64_t code;   // expected JSON-RPC error, 0 for a forwarded call
    RecordingLink* link;
  } cases[] = {{"", -32602, nullptr},
               {R"("gamma")", -32602, nullptr},
               {"5", -32602, nullptr},
               {R"("beta")", 0, link_b.get()},
               {"\"" + a.id + "\"", 0, link_a.get()}};
  for (const auto& c : cases) {
    std::string args =
        c.remote.empty() ? "{\"path\":\"x\"}" : "{\"path\":\"x\",\"remote\":" + c.remote + "}";
    std::size_t before_a = link_a->Frames().size(), before_b = link_b->Frames().size();
    std::optional<HttpResponse> out;
    mcp_->Handle(
        post(
            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"read_file","arguments":)" +
            args + "}}"),
        [&](HttpResponse r) { out = std::move(r); });
    if (c.code != 0) {
      ASSERT_TRUE(out.has_value()) << c.remote;
      EXPECT_NE(out->body.find(std::to_string(c.code)), std::string::npos) << out->body;
      EXPECT_EQ(link_a->Frames().size(), before_a);
      EXPECT_EQ(link_b->Frames().size(), before_b);
    } else {
      EXPECT_FALSE(out.has_value());
      auto sent = c.link->Last();
      EXPECT_EQ(sent.at("method"), "tools/call") << c.remote;
      // Answer it, so that nothing is left waiting on this iteration's `out`.
      const auto& target = c.link == link_a.get() ? a : b;
      hub_.OnFrame(target.id, links_[target.id],
                   R"({"jsonrpc":"2.0","id":)" + json::Write(sent.at("id")) +
                       R"(,"result":{"content":[]}})");
      EXPECT_TRUE(out.has_value());
    }
  }

  // An offline remote of the account is reported to the model, not as a protocol error.
  hub_.Detach(b.id, links_[b.id]);
  auto offline = rpc(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"read_file","arguments":{"remote":"beta"}}})");
  EXPECT_EQ(offline.at("result").at("isError"), true);
}

TEST_F(McpTest, RestListsRegistersAndDeletesForTheKeysAccountOnly) {
  RestApi rest(*store_, hub_, Logger::Discard());
  auto request = [&](std::string method, std::string key, std::string body = "") {
    HttpRequest req;
    req.method = std::move(method);
    if (!key.empty()) req.headers.emplace_back("x-api-key", key);
    req.body = std::move(body);
    return req;
  };
  for (std::string key : {std::string(), std::string("orvel_nope"), key_ + "x"}) {
    auto res = rest.Handle(request("GET", key), "/remotes");
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body, "unauthorized");
  }
  auto created = rest.Handle(request("POST", key_, R"({"name":"desk"})"), "/remotes");
  ASSERT_EQ(created.status, 201) << created.body;
  auto body = json::Parse(created.body)->as_object();
  EXPECT_EQ(body.at("name"), "desk");
  EXPECT_FALSE(body.at("secret").as_string().empty());
  std::string id(body.at("id").as_string());

  auto listed = rest.Handle(request("GET", key_), "/remotes");
  ASSERT_EQ(listed.status, 200);
  auto list = json::Parse(listed.body)->as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("status"), "offline");
  EXPECT_TRUE(list[0].at("lastSeenAt").is_null());
  EXPECT_FALSE(list[0].as_object().contains("secret"));
  EXPECT_EQ(
      json::Parse(rest.Handle(request("GET", other_key_), "/remotes").body)->as_array().size(), 0u);

  EXPECT_EQ(rest.Handle(request("POST", key_, "[1]"), "/remotes").status, 400);
  EXPECT_EQ(rest.Handle(request("POST", key_, std::string(300, 'x')), "/remotes").status, 400);
  EXPECT_EQ(rest.Handle(request("PUT", key_), "/remotes").status, 405);
  EXPECT_EQ(rest.Handle(request("DELETE", other_key_), "/remotes/" + id).status, 404);
  EXPECT_EQ(rest.Handle(request("DELETE", key_), "/remotes/" + id).status, 204);
  EXPECT_EQ(rest.Handle(request("DELETE", key_), "/remotes/" + id).status, 404);
}

TEST_F(McpTest, RestListsMintsAndRevokesTheKeysOfTheKeysAccountOnly) {
  RestApi rest(*store_, hub_, Logger::Discard());
  auto request = [&](std::string method, std::string key, std::string body = "") {
    HttpRequest req;
    req.method = std::move(method);
    req.headers.emplace_back("x-api-key", std::move(key));
    req.body = std::move(body);
    return req;
  };
  EXPECT_EQ(rest.Handle(request("GET", "orvel_nope"), "/keys").status, 401);
  auto minted = rest.Handle(request("POST", key_, R"({"label":"ci"})"), "/keys");
  ASSERT_EQ(minted.status, 201) << minted.body;
  auto body = json::Parse(minted.body)->as_object();
  std::string new_key(body.at("key").as_string()), new_id(body.at("id").as_string());
  EXPECT_EQ(new_id, ApiKeyId(new_key));
  EXPECT_EQ(rest.Handle(request("GET", new_key), "/remotes").status, 200);

  auto listed = rest.Handle(request("GET", key_), "/keys");
  ASSERT_EQ(listed.status, 200);
  auto list = json::Parse(listed.body)->as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("id").as_string(), ApiKeyId(key_));
  EXPECT_EQ(list[1].at("label"), "ci");
  EXPECT_EQ(list[1].at("fromSetting"), false);
  EXPECT_EQ(listed.body.find(new_key), std::string::npos);  // never the key itself
  EXPECT_EQ(json::Parse(rest.Handle(request("GET", other_key_), "/keys").body)->as_array().size(),
            1u);

  // Another account's key answers like one that does not exist.
  EXPECT_EQ(rest.Handle(request("DELETE", other_key_), "/keys/" + new_id).status, 404);
  EXPECT_EQ(rest.Handle(request("DELETE", key_), "/keys/" + new_id).status, 204);
  EXPECT_EQ(rest.Handle(request("GET", new_key), "/remotes").status, 401);
  EXPECT_EQ(rest.Handle(request("DELETE", key_), "/keys/" + new_id).status, 404);
  EXPECT_EQ(rest.Handle(request("PUT", key_), "/keys").status, 405);
}

}  // namespace
}  // namespace orvel::relayserver
