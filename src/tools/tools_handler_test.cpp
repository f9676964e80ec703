#include "tools/tools_handler.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace orvel::tools {
namespace {

// Echoes its raw arguments back, so tests see exactly what reached the tool.
class ArgsTool : public ToolExecutor {
 public:
  Result<std::string> Execute(const Context&, std::string_view raw) override {
    if (raw == R"("fail")") return Failf("parse args: boom <x>");
    return TextResult("args=" + std::string(raw));
  }
  std::string Name() const override { return "echo"; }
  std::string RequiredCapability() const override { return "files"; }
};

class BrokenTool : public ToolExecutor {
 public:
  Result<std::string> Execute(const Context&, std::string_view) override {
    return std::string(R"({"content":[)");
  }
  std::string Name() const override { return "broken"; }
  std::string RequiredCapability() const override { return ""; }
};

// Valid JSON that is not written the way the relay is sent it: spaces and an HTML character.
class LooseTool : public ToolExecutor {
 public:
  Result<std::string> Execute(const Context&, std::string_view) override {
    return std::string(R"( {"content": [{"text":"<b>","type":"text"}]} )");
  }
  std::string Name() const override { return "loose"; }
  std::string RequiredCapability() const override { return ""; }
};

class ToolsHandlerTest : public ::testing::Test {
 protected:
  ToolsHandlerTest() {
    auto registry = std::make_shared<ToolRegistry>();
    registry->Register(std::make_shared<ArgsTool>());
    registry->Register(std::make_shared<BrokenTool>());
    registry->Register(std::make_shared<LooseTool>());
    handler_ = std::make_unique<ToolsHandler>(registry);
  }
  std::string Call(std::string method, std::string params, std::string id = "7") {
    jsonrpc::JsonRpcRequest req;
    req.id = std::move(id);
    req.method = std::move(method);
    req.params = std::move(params);
    auto resp = handler_->Handle(Context::Background(), req);
    EXPECT_TRUE(resp.has_value());
    return *jsonrpc::EncodeResponse(*resp);
  }
  std::unique_ptr<ToolsHandler> handler_;
};

TEST_F(ToolsHandlerTest, CallPassesArgumentsUndecodedAndMapsErrors) {
  struct Case {
    std::string params;
    std::string want;
  };
  const Case cases[] = {
      {R"({"name":"echo","arguments":{"path": "a"}})",
       R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"text":"args={\"path\": \"a\"}","type":"text"}]}})"},
      // Missing arguments reach the tool as empty input; null stays null.
      {R"({"name":"echo"})",
       R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"text":"args=","type":"text"}]}})"},
      {R"({"name":"echo","arguments":null})",
       R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"text":"args=null","type":"text"}]}})"},
      {R"({"name":"echo","arguments":"fail"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"parse args: boom \u003cx\u003e"}})"},
      {R"({"name":"nope","arguments":{}})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"unknown tool: nope"}})"},
      {"null", R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"unknown tool: "}})"},
      {"",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"invalid params: unexpected end of JSON input"}})"},
      {"[1,2]",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"invalid params: json: cannot unmarshal array into value of type ToolsCallParams"}})"},
      {R"({"name":5})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"invalid params: json: cannot unmarshal number into field name of type string"}})"},
      {R"({"name":"echo",)",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"invalid params: unexpected end of JSON input"}})"},
      // A tool that returns broken JSON still gets its call answered.
      {R"({"name":"broken"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"unexpected end of JSON input"}})"},
      // A result that is valid but not compact is still sent compact.
      {R"({"name":"loose"})",
       R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"text":"\u003cb\u003e","type":"text"}]}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Call("tools/call", c.params), c.want) << c.params;
}

TEST_F(ToolsHandlerTest, ListAndUnknownMethods) {
  const std::string list = Call("tools/list", "", R"("abc")");
  auto v = json::Parse(list);
  ASSERT_TRUE(v.has_value()) << list;
  EXPECT_EQ(v->at("id").as_string(), "abc");
  const auto& tools = v->at("result").at("tools").as_array();
  ASSERT_EQ(tools.size(), 3u);
  for (const auto& t : tools) {
    const auto& o = t.as_object();
    ASSERT_EQ(o.size(), 2u);
    if (o.at("name") == "broken" || o.at("name") == "loose") {
      EXPECT_EQ(o.at("requiredCapability"), "");  // written even when empty
    } else {
      EXPECT_EQ(o.at("name"), "echo");
      EXPECT_EQ(o.at("requiredCapability"), "files");
    }
  }
  for (const std::string method : {"tools/", "tools/run", "tools/List"}) {
    EXPECT_EQ(
        Call(method, "{}", ""),
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"unknown tools method: )" +
            method + R"("}})");
  }
}

}  // namespace
}  // namespace orvel::tools
