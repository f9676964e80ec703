#include "jsonrpc/jsonrpc.h"

#include <gtest/gtest.h>

#include <utility>

namespace orvel::jsonrpc {
namespace {

std::string Answer(std::string_view frame, std::string raw_result = R"({"status":"ok"})") {
  auto req = DecodeRequest(frame);
  EXPECT_TRUE(req.has_value()) << frame;
  auto out = EncodeResponse(ResultResponse(*req, std::move(raw_result)));
  EXPECT_TRUE(out.has_value());
  return *out;
}

TEST(JsonRpc, EchoesEveryIdExactly) {
  const struct {
    const char* frame;
    const char* want_id;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":42,"method":"system/heartbeat"})", "42"},
      {R"({"jsonrpc":"2.0","id":9007199254740993,"method":"a/b"})", "9007199254740993"},
      {R"({"jsonrpc":"2.0","id":18446744073709551616123,"method":"a/b"})",
       "18446744073709551616123"},
      {R"({"jsonrpc":"2.0","id":1.50,"method":"a/b"})", "1.50"},
      {R"({"jsonrpc":"2.0","id":"req-<7>","method":"a/b"})", R"("req-\u003c7\u003e")"},
      {R"({"jsonrpc":"2.0","id":{ "n" : [1, "x"] },"method":"a/b"})", R"({"n":[1,"x"]})"},
      {R"({"jsonrpc":"2.0","method":"a/b"})", "null"},
      {R"({"jsonrpc":"2.0","id":null,"method":"a/b"})", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Answer(c.frame), std::string(R"({"jsonrpc":"2.0","id":)") + c.want_id +
                                   R"(,"result":{"status":"ok"}})")
        << c.frame;
  }
}

TEST(JsonRpc, KeepsThreeStatesOfParams) {
  auto absent = DecodeRequest(R"({"method":"tools/call"})");
  auto null = DecodeRequest(R"({"method":"tools/call","params":null})");
  auto value = DecodeRequest(R"({"method":"tools/call","params": {"name" : "x"}})");
  ASSERT_TRUE(absent && null && value);
  EXPECT_EQ(absent->params, "");
  EXPECT_EQ(null->params, "null");
  EXPECT_EQ(value->params, R"({"name" : "x"})");
  EXPECT_TRUE(absent->IsNotification());
  EXPECT_EQ(absent->jsonrpc, "");  // not checked, not invented
}

TEST(JsonRpc, RejectsFramesThatAreNotRequests) {
  for (const char* frame : {"", "not json", "[1,2]", "42", "\"x\"", "null", R"({"method":7})",
                            R"({"jsonrpc":2,"method":"a/b"})", R"({"method":"a/b"} trailing)"}) {
    EXPECT_FALSE(DecodeRequest(frame).has_value()) << frame;
  }
  // A response object decodes as a request with an empty method; the router answers it.
  auto resp = DecodeRequest(R"({"jsonrpc":"2.0","id":3,"result":{}})");
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->method, "");
  EXPECT_EQ(resp->id, "3");
}

TEST(JsonRpc, EncodesErrorsWithoutResultAndResultsCompact) {
  JsonRpcRequest req;
  req.id = "\"a\"";
  EXPECT_EQ(
      *EncodeResponse(ErrorResponse(req, kMethodNotFound, "unknown tools method: x&y")),
      R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"unknown tools method: x\u0026y"}})");
  EXPECT_EQ(*EncodeResponse(ResultResponse(req, "{ \"content\" : [ {\"text\":\"<b>\"} ] }")),
            R"({"jsonrpc":"2.0","id":"a","result":{"content":[{"text":"\u003cb\u003e"}]}})");
  EXPECT_EQ(*EncodeResponse(ParseErrorResponse()),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  EXPECT_FALSE(EncodeResponse(ResultResponse(req, "{broken")).has_value());
}

TEST(JsonRpc, CompactResultTakenOverGivesTheSameFrame) {
  const std::string big = "{\"content\":[{\"text\":\"" + std::string(100000, 'x') + "\"}]}";
  for (std::string id : {std::string("7"), std::string(""), "\"" + std::string(5000, 'i') + "\""}) {
    for (const std::string& result : {std::string("{}"), big}) {
      JsonRpcRequest req;
      req.id = id;
      JsonRpcResponse copied = ResultResponse(req, result);
      copied.result_compact = true;
      JsonRpcResponse moved = copied;
      std::string roomy;
      roomy.reserve(result.size() + 64);  // room for a short id only
      roomy = result;
      moved.result = std::move(roomy);
      const std::string want = "{\"jsonrpc\":\"2.0\",\"id\":" + (id.empty() ? "null" : id) +
                               ",\"result\":" + result + "}";
      EXPECT_EQ(*EncodeResponse(std::as_const(copied)), want);
      EXPECT_EQ(*EncodeResponse(std::move(moved)), want);
    }
  }
}

TEST(JsonRpc, RequestsAndResponsesRoundTrip) {
  JsonRpcRequest n;
  n.method = "system/heartbeat";
  n.params = R"({"timestamp":"2026-12-15T03:22:50Z"})";
  EXPECT_EQ(
      *EncodeRequest(n),
      R"({"jsonrpc":"2.0","method":"system/heartbeat","params":{"timestamp":"2026-12-15T03:22:50Z"}})");
  auto back = DecodeRequest(*EncodeRequest(n));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->params, n.params);
  auto resp =
      DecodeResponse(R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"boom"}})");
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->id, "7");
  ASSERT_TRUE(resp->error.has_value());
  EXPECT_EQ(resp->error->code, -32000);
  EXPECT_EQ(resp->error->message, "boom");
  EXPECT_EQ(InvalidParams("unexpected end of JSON input"),
            "invalid params: unexpected end of JSON input");
}

}  // namespace
}  // namespace orvel::jsonrpc
