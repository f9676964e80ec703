#include "relayserver/hub.h"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>

#include <future>
#include <optional>

#include "relayserver/test_support.h"

namespace orvel::relayserver {
namespace {

namespace bj = boost::json;
using testing::RecordingLink;
using testing::TempStore;
using Response = Result<jsonrpc::JsonRpcResponse>;

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto account = store_->CreateAccount("owner");
    ASSERT_TRUE(account);
    auto a = store_->CreateRemote(account->id, "a");
    auto b = store_->CreateRemote(account->id, "b");
    ASSERT_TRUE(a && b);
    a_ = **store_->GetRemote(a->id);
    b_ = **store_->GetRemote(b->id);
  }
  // Sends a call and returns where its answer will land.
  std::shared_ptr<std::optional<Response>> call(const std::string& remote, std::string_view method,
                                                std::string params = "{}") {
    auto slot = std::make_shared<std::optional<Response>>();
    hub_.Call(remote, method, std::move(params), [slot](Response r) { *slot = std::move(r); });
    return slot;
  }

  TempStore store_;
  DbThread db_;
  std::shared_ptr<testing::CapturedLog> log_ = std::make_shared<testing::CapturedLog>();
  Hub hub_{*store_, db_, log_->Attach(), std::chrono::seconds(30)};
  RemoteRecord a_, b_;
};

TEST_F(HubTest, ResponsesMatchTheirCallsOnlyOnTheLinkTheyWentOutOn) {
  auto link_a = std::make_shared<RecordingLink>();
  auto link_b = std::make_shared<RecordingLink>();
  auto la = hub_.Attach(a_, link_a);
  auto lb = hub_.Attach(b_, link_b);
  EXPECT_TRUE(hub_.IsOnline(a_.id));

  auto first = call(a_.id, "tools/call", R"({"name":"read_file"})");
  auto second = call(a_.id, "tools/list", "");
  auto sent = link_a->Frames();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0],
            R"({"jsonrpc":"2.0","id":"r1","method":"tools/call","params":{"name":"read_file"}})");
  EXPECT_EQ(sent[1], R"({"jsonrpc":"2.0","id":"r2","method":"tools/list"})");

  // Remote b cannot answer a's calls, even with the right id.
  hub_.OnFrame(b_.id, lb, R"({"jsonrpc":"2.0","id":"r1","result":{"stolen":true}})");
  EXPECT_FALSE(first->has_value());
  // Answers may come in any order.
  hub_.OnFrame(a_.id, la, R"({"jsonrpc":"2.0","id":"r2","error":{"code":-32000,"message":"no"}})");
  hub_.OnFrame(a_.id, la, R"({"jsonrpc":"2.0","id":"r1","result":{"ok":1}})");
  ASSERT_TRUE(first->has_value() && **first);
  EXPECT_EQ((**first)->result, R"({"ok":1})");
  ASSERT_TRUE(second->has_value() && **second);
  ASSERT_TRUE((**second)->error.has_value());
  EXPECT_EQ((**second)->error->message, "no");
  // A repeated answer matches nothing and is not replied to.
  hub_.OnFrame(a_.id, la, R"({"jsonrpc":"2.0","id":"r1","result":{}})");
  EXPECT_EQ(link_a->Frames().size(), 2u);
}

TEST_F(HubTest, ANewLinkReplacesTheOldOneAndFailsItsCalls) {
  auto old_link = std::make_shared<RecordingLink>();
  auto old_id = hub_.Attach(a_, old_link);
  auto pending = call(a_.id, "tools/call");

  auto new_link = std::make_shared<RecordingLink>();
  auto new_id = hub_.Attach(a_, new_link);
  EXPECT_TRUE(old_link->replaced);  // told why, so that it does not come straight back
  ASSERT_TRUE(pending->has_value());
  EXPECT_FALSE(**pending);

  // The old link's late frames and its detach change nothing.
  hub_.Detach(a_.id, old_id);
  EXPECT_TRUE(hub_.IsOnline(a_.id));
  auto next = call(a_.id, "tools/call");
  EXPECT_EQ(new_link->Frames().size(), 1u);
  hub_.Detach(a_.id, new_id);
  EXPECT_FALSE(hub_.IsOnline(a_.id));
  ASSERT_TRUE(next->has_value());
  EXPECT_EQ((*next)->error().message(), "remote disconnected");

  auto offline = call(a_.id, "tools/call");
  ASSERT_TRUE(offline->has_value());
  EXPECT_EQ((*offline)->error().message(), "remote is offline");
}

TEST_F(HubTest, MalformedFramesGetJsonRpcErrors) {
  auto link = std::make_shared<RecordingLink>();
  auto id = hub_.Attach(a_, link);
  struct Case {
    std::string frame;
    std::string id;  // raw id of the answer
    std::int64_t code;
  } cases[] = {
      {"not json", "null", -32700},
      {"[1,2]", "null", -32600},
      {R"({"jsonrpc":"2.0","id":7})", "7", -32600},
      {R"({"jsonrpc":"2.0","id":8,"method":5})", "8", -32600},
      {R"({"jsonrpc":"2.0","id":"x","method":"tools/list"})", "\"x\"", -32601},
  };
  for (const auto& c : cases) {
    hub_.OnFrame(a_.id, id, c.frame);
    auto reply = link->Last();
    EXPECT_EQ(json::Write(reply.at("id")), c.id) << c.frame;
    EXPECT_EQ(reply.at("error").at("code").to_number<std::int64_t>(), c.code) << c.frame;
    EXPECT_FALSE(reply.contains("result"));
  }
  // Notifications and stray responses are never answered.
  auto before = link->Frames().size();
  hub_.OnFrame(a_.id, id, R"({"jsonrpc":"2.0","method":"system/heartbeat","params":{}})");
  hub_.OnFrame(a_.id, id, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"x"}})");
  EXPECT_EQ(link->Frames().size(), before);
  EXPECT_TRUE(hub_.IsOnline(a_.id));
}

// A remote that floods the link with garbage gets every answer, but the log only a few lines.
TEST_F(HubTest, AFloodOfMalformedFramesIsAnsweredButLoggedOnlyAFewTimes) {
  auto link = std::make_shared<RecordingLink>();
  auto id = hub_.Attach(a_, link);
  for (int i = 0; i < 1000; ++i) hub_.OnFrame(a_.id, id, "not json");
  EXPECT_EQ(link->Frames().size(), 1000u);
  auto lines = log_->Matching("invalid json-rpc message from remote");
  EXPECT_GE(lines.size(), 1u);
  EXPECT_LE(lines.size(), 10u);
}

TEST(LogLimiterTest, ReportsWhatItLeftOutOnceTheWindowHasPassed) {
  auto captured = std::make_shared<testing::CapturedLog>();
  LogLimiter limiter(captured->Attach(), 3, std::chrono::seconds(10));
  auto t0 = LogLimiter::Clock::now();
  for (int i = 0; i < 8; ++i) limiter.Log(LogLevel::kWarn, "noisy", {}, t0);
  limiter.Log(LogLevel::kWarn, "other", {}, t0);
  EXPECT_EQ(captured->Matching("\"msg\":\"noisy\"").size(), 3u);
  EXPECT_EQ(captured->Matching("\"msg\":\"other\"").size(), 1u);
  EXPECT_TRUE(captured->Matching("left out").empty());

  limiter.Log(LogLevel::kWarn, "noisy", {}, t0 + std::chrono::seconds(11));
  auto report = captured->Matching("left out");
  ASSERT_EQ(report.size(), 1u);
  EXPECT_NE(report[0].find("\"message\":\"noisy\",\"count\":5"), std::string::npos) << report[0];
  EXPECT_EQ(captured->Matching("\"msg\":\"noisy\"").size(), 4u);
}

TEST_F(HubTest, HandshakeAndUpdatesReachTheRecordAndToolsAreAsked) {
  auto link = std::make_shared<RecordingLink>();
  auto id = hub_.Attach(a_, link);
  EXPECT_FALSE(hub_.Tools(a_.id).has_value());
  hub_.OnFrame(
      a_.id, id,
      R"({"jsonrpc":"2.0","method":"system/handshake","params":{"remoteId":")" + a_.id +
          R"(","capabilities":["files","shell"],"workspace":"/w","gitRemote":"g","version":"0.1.0"}})");
  db_.Flush();
  auto record = store_->GetRemote(a_.id);
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->capabilities, (std::vector<std::string>{"files", "shell"}));
  EXPECT_EQ((*record)->workspace, "/w");
  EXPECT_EQ((*record)->version, "0.1.0");

  auto ask = link->Last();
  EXPECT_EQ(ask.at("method").as_string(), "tools/list");
  std::string ask_id = json::Write(ask.at("id"));
  hub_.OnFrame(
      a_.id, id,
      R"({"jsonrpc":"2.0","id":)" + ask_id +
          R"(,"result":{"tools":[{"name":"read_file","requiredCapability":"files"},{"name":"x"}]}})");
  auto tools = hub_.Tools(a_.id);
  ASSERT_TRUE(tools.has_value());
  EXPECT_EQ(*tools, (std::vector<std::string>{"read_file", "x"}));

  hub_.OnFrame(
      a_.id, id,
      R"({"jsonrpc":"2.0","method":"system/capabilities-updated","params":{"capabilities":["files","browser"]}})");
  hub_.OnFrame(
      a_.id, id,
      R"({"jsonrpc":"2.0","method":"system/workspace-updated","params":{"workspace":"/v","gitRemote":""}})");
  db_.Flush();
  record = store_->GetRemote(a_.id);
  EXPECT_EQ((*record)->capabilities, (std::vector<std::string>{"files", "browser"}));
  EXPECT_EQ((*record)->workspace, "/v");
}

// However often a remote repeats its handshake, one "tools/list" is out at a time, and an
// unanswered one ends after seconds, not after the long tool time-out.
TEST_F(HubTest, OneToolsListIsOutPerLinkAndNotForLong) {
  Hub hub(*store_, db_, Logger::Discard(), std::chrono::minutes(31));
  auto link = std::make_shared<RecordingLink>();
  auto id = hub.Attach(a_, link);
  const std::string handshake = R"({"jsonrpc":"2.0","method":"system/handshake","params":{}})";
  auto asks = [&] {
    std::size_t n = 0;
    for (const auto& f : link->Frames()) n += f.find("\"tools/list\"") != std::string::npos;
    return n;
  };
  for (int i = 0; i < 5; ++i) hub.OnFrame(a_.id, id, handshake);
  EXPECT_EQ(asks(), 1u);
  hub.ExpireCalls(Hub::Clock::now() + std::chrono::minutes(1));
  hub.OnFrame(a_.id, id, handshake);
  EXPECT_EQ(asks(), 2u);
  // Once answered, the next handshake may ask again.
  hub.OnFrame(a_.id, id,
              R"({"jsonrpc":"2.0","id":)" + json::Write(link->Last().at("id")) +
                  R"(,"result":{"tools":[{"name":"read_file"}]}})");
  EXPECT_EQ(hub.Tools(a_.id), (std::vector<std::string>{"read_file"}));
  hub.OnFrame(a_.id, id, handshake);
  EXPECT_EQ(asks(), 3u);
}

TEST_F(HubTest, HandshakeFieldsOverTheirLimitAreNotStored) {
  auto id = hub_.Attach(a_, std::make_shared<RecordingLink>());
  const bj::object good{{"capabilities", bj::array{"files"}},
                        {"workspace", "/w"},
                        {"gitRemote", "g"},
                        {"version", "1"}};
  auto handshake = [&](std::string_view field, bj::value value) {
    bj::object params = good;
    if (!field.empty()) params[field] = std::move(value);
    bj::object frame{{"jsonrpc", "2.0"}, {"method", "system/handshake"}, {"params", params}};
    hub_.OnFrame(a_.id, id, json::Write(frame));
  };
  handshake("", nullptr);
  bj::array many;
  for (int i = 0; i < 300; ++i) many.emplace_back("c" + std::to_string(i));
  const std::string huge(5000, 'x');
  struct Case {
    std::string field;
    bj::value value;
  } cases[] = {
      {"workspace", bj::value(huge)},
      {"gitRemote", bj::value(huge)},
      {"version", bj::value(huge)},
      {"capabilities", many},
      {"capabilities", bj::array{"files", bj::string(huge)}},
  };
  for (const auto& c : cases) handshake(c.field, c.value);
  db_.Flush();
  auto record = **store_->GetRemote(a_.id);
  EXPECT_EQ(record.workspace, "/w");
  EXPECT_EQ(record.git_remote, "g");
  EXPECT_EQ(record.version, "1");
  EXPECT_EQ(record.capabilities, std::vector<std::string>{"files"});
  EXPECT_FALSE(log_->Matching("over its size limit").empty());
}

TEST_F(HubTest, AnAccountConnectsOnlyAsManyRemotesAsItsQuota) {
  Hub hub(*store_, db_, Logger::Discard(), std::chrono::seconds(30), 2);
  auto c = **store_->GetRemote(store_->CreateRemote(a_.account_id, "c")->id);
  auto la = hub.Attach(a_, std::make_shared<RecordingLink>());
  hub.Attach(b_, std::make_shared<RecordingLink>());
  EXPECT_FALSE(hub.MayAttach(c));
  EXPECT_TRUE(hub.MayAttach(a_));  // replacing a link adds none
  auto other = store_->CreateAccount("other");
  auto d = **store_->GetRemote(store_->CreateRemote(other->id, "d")->id);
  EXPECT_TRUE(hub.MayAttach(d));
  hub.Detach(a_.id, la);
  EXPECT_TRUE(hub.MayAttach(c));
}

TEST_F(HubTest, ContactWritesOfARemoteDoNotPileUpWhileTheDatabaseIsBusy) {
  auto la = hub_.Attach(a_, std::make_shared<RecordingLink>());
  auto lb = hub_.Attach(b_, std::make_shared<RecordingLink>());
  db_.Flush();
  // Holds the database thread, as a statement waiting for a lock would.
  auto hold = [this] {
    auto release = std::make_shared<std::promise<void>>();
    auto running = std::make_shared<std::promise<void>>();
    auto started = running->get_future();
    db_.Post([running, gate = release->get_future()] {
      running->set_value();
      gate.wait();
    });
    started.wait();
    return release;
  };
  const std::string beat = R"({"jsonrpc":"2.0","method":"system/heartbeat","params":{}})";

  auto release = hold();
  for (int i = 0; i < 50; ++i) hub_.OnFrame(a_.id, la, beat);
  hub_.OnFrame(b_.id, lb, beat);
  EXPECT_EQ(db_.Queued(), 2u);  // one write per remote
  release->set_value();
  db_.Flush();

  // Once its write has run, the remote's next heartbeat is written again.
  release = hold();
  hub_.OnFrame(a_.id, la, beat);
  EXPECT_EQ(db_.Queued(), 1u);
  release->set_value();
}

class Sink : public SshSink {
 public:
  void Output(std::string bytes) override { got += bytes; }
  std::string got;
};

TEST_F(HubTest, SshOutputReachesOnlyTheSessionOfTheSendingRemote) {
  auto la = hub_.Attach(a_, std::make_shared<RecordingLink>());
  auto lb = hub_.Attach(b_, std::make_shared<RecordingLink>());
  auto sink = std::make_shared<Sink>();
  hub_.AddSshSession(a_.id, "s1", sink);
  hub_.OnFrame(
      b_.id, lb,
      R"({"jsonrpc":"2.0","method":"ssh/output","params":{"sessionId":"s1","data":"eA=="}})");
  hub_.OnFrame(
      a_.id, la,
      R"({"jsonrpc":"2.0","method":"ssh/output","params":{"sessionId":"s1","data":"aGk="}})");
  hub_.OnFrame(
      a_.id, la,
      R"({"jsonrpc":"2.0","method":"ssh/output","params":{"sessionId":"s1","data":"!!"}})");
  EXPECT_EQ(sink->got, "hi");
  hub_.RemoveSshSession(a_.id, "s1");
  hub_.OnFrame(
      a_.id, la,
      R"({"jsonrpc":"2.0","method":"ssh/output","params":{"sessionId":"s1","data":"aGk="}})");
  EXPECT_EQ(sink->got, "hi");
}

TEST_F(HubTest, CallsThatOutliveTheirTimeFail) {
  hub_.Attach(a_, std::make_shared<RecordingLink>());
  auto slow = call(a_.id, "tools/call", "{}");
  hub_.ExpireCalls(Hub::Clock::now());
  EXPECT_FALSE(slow->has_value());
  hub_.ExpireCalls(Hub::Clock::now() + std::chrono::seconds(31));
  ASSERT_TRUE(slow->has_value());
  EXPECT_FALSE(**slow);
}

}  // namespace
}  // namespace orvel::relayserver
