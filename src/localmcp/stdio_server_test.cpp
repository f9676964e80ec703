#include "localmcp/stdio_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "core/json.h"

namespace orvel::localmcp {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A tool under a catalogue name whose behaviour the test chooses.
class ScriptedTool : public tools::ToolExecutor {
 public:
  using Body = std::function<Result<std::string>(const Context&, std::string_view)>;
  ScriptedTool(std::string name, Body body) : name_(std::move(name)), body_(std::move(body)) {}
  Result<std::string> Execute(const Context& ctx, std::string_view args) override {
    return body_(ctx, args);
  }
  std::string Name() const override { return name_; }
  std::string RequiredCapability() const override { return ""; }

 private:
  std::string name_;
  Body body_;
};

class StdioServerTest : public ::testing::Test {
 protected:
  StdioServerTest() {
    registry_->Register(std::make_shared<ScriptedTool>(
        "read_file", [](const Context&, std::string_view args) -> Result<std::string> {
          auto obj = json::Parse(args).value().as_object();
          std::string path(obj["path"].as_string());
          if (path == "missing") return Failf("stat file: no such file or directory");
          if (path == "huge") return tools::TextResult(std::string(300, 'x'));
          return tools::TextResult("read " + path);
        }));
    registry_->Register(std::make_shared<ScriptedTool>(
        "write_file", [](const Context&, std::string_view) { return tools::TextResult("ok"); }));
    registry_->Register(std::make_shared<ScriptedTool>(
        "execute_command", [](const Context& ctx, std::string_view) -> Result<std::string> {
          // Runs until cancelled.
          ctx.Wait();
          return tools::TextResult("cancelled: " + ctx.Err().message());
        }));
    registry_->Register(std::make_shared<ScriptedTool>(
        "str_replace", [](const Context& ctx, std::string_view) -> Result<std::string> {
          // Still running when the input ends; not cancelled by it.
          if (ctx.WaitFor(300ms)) return Failf("cancelled");
          return tools::TextResult("finished after 300 ms");
        }));
    registry_->Register(std::make_shared<ScriptedTool>(
        "tunnel_list", [](const Context&, std::string_view) { return tools::TextResult("[]"); }));
  }

  // Runs a whole session over the given input lines; returns the answer lines by id.
  std::map<std::string, std::string> Session(const std::string& input, std::size_t max = 250) {
    auto served = SelectTools("", registry_->ListTools(), mcp::Catalogue::Default()).value();
    ServerOptions options{.server_version = "9.9.9", .tools = served, .max_answer = max};
    std::vector<std::string> lines;
    StdioServer server(registry_, mcp::Catalogue::Default(), executor_, Logger::Discard(), options,
                       [&](std::string_view l) { lines.emplace_back(l); });
    std::istringstream in(input);
    server.Run(in, Context::Background());
    std::map<std::string, std::string> by_id;
    for (const auto& l : lines) {
      auto v = json::Parse(l).value().as_object();
      by_id[json::Write(v["id"])] = l;
    }
    return by_id;
  }

  std::shared_ptr<tools::ToolRegistry> registry_ = std::make_shared<tools::ToolRegistry>();
  Executor executor_;
};

TEST_F(StdioServerTest, InitializeListAndCallInOneSession) {
  auto answers = Session(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":"two","method":"tools/list"})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"a.txt"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"missing"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":5,"method":"ping"})"
      "\n",
      1 << 20);
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_THAT(answers["1"], HasSubstr(R"("protocolVersion":"2025-06-18")"));
  EXPECT_THAT(answers["1"], HasSubstr(R"("serverInfo":{"name":"orvel","version":"9.9.9"})"));

  auto list = json::Parse(answers["\"two\""]).value().as_object()["result"].as_object();
  std::vector<std::string> names;
  for (const auto& t : list["tools"].as_array()) {
    names.emplace_back(t.as_object().at("name").as_string());
  }
  // Catalogue order; tunnels need a relay and are left out.
  EXPECT_THAT(names, ElementsAre("read_file", "write_file", "execute_command", "str_replace"));
  const auto& read = list["tools"].as_array()[0].as_object();
  EXPECT_EQ(json::Write(read.at("annotations")), R"({"readOnlyHint":true})");
  EXPECT_FALSE(list["tools"].as_array()[1].as_object().contains("annotations"));  // destructive
  EXPECT_TRUE(read.at("inputSchema").as_object().contains("properties"));

  EXPECT_EQ(
      answers["3"],
      R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"text":"read a.txt","type":"text"}]}})");
  EXPECT_THAT(answers["4"], HasSubstr(R"("isError":true)"));
  EXPECT_THAT(answers["4"], HasSubstr("stat file: no such file or directory"));
  EXPECT_EQ(answers["5"], R"({"jsonrpc":"2.0","id":5,"result":{}})");
}

TEST_F(StdioServerTest, RefusesBadInputWithTheRightCodes) {
  struct Case {
    std::string line;
    std::string id;
    std::string want;
  } cases[] = {
      {"not json", "null", R"("code":-32700)"},
      {"[1,2]", "null", R"("code":-32600)"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", "null",
       "id must be a string or number"},
      {R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})", "7", R"("code":-32601)"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"write_file","arguments":{"path":"x"}}})",
       "8", R"({"code":-32602,"message":"content is required"})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"tunnel_list"}})", "9",
       "unknown tool: tunnel_list"},
      {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"read_file","arguments":[]}})",
       "10", "arguments must be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto answers = Session(c.line + "\n", 1 << 20);
    ASSERT_EQ(answers.count(c.id), 1u);
    EXPECT_THAT(answers[c.id], HasSubstr(c.want));
  }
}

TEST_F(StdioServerTest, AnAnswerAboveTheLimitIsRefusedWithItsSize) {
  auto answers = Session(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"huge"}}})"
      "\n");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_THAT(answers["1"], HasSubstr(R"("isError":true)"));
  EXPECT_THAT(answers["1"], HasSubstr("the answer is 3"));
  EXPECT_THAT(answers["1"], HasSubstr("read less at a time"));
  EXPECT_LE(answers["1"].size(), 400u);
}

TEST_F(StdioServerTest, CancelledCallsEndAndRunningOnesAreAnsweredAfterTheInputEnds) {
  // One call cancelled by the client, one that is still running when the input ends.
  auto answers = Session(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"execute_command","arguments":{"command":"x"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"
      "\n"
      R"({"jsonrpc":"2.0","id":"b","method":"tools/call","params":{"name":"str_replace","arguments":{"path":"p","old_string":"a","new_string":"b"}}})"
      "\n",
      1 << 20);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_THAT(answers["1"], HasSubstr("cancelled: context canceled"));
  EXPECT_THAT(answers["\"b\""], HasSubstr("finished after 300 ms"));
}

TEST(SelectTools, ChoosesFamiliesInCatalogueOrder) {
  std::vector<tools::ToolInfo> registered;
  for (const char* n : {"grep_files", "execute_command", "read_file", "process_start",
                        "tunnel_start", "glob_files", "set_workspace"}) {
    registered.push_back({n, ""});
  }
  const auto& catalogue = mcp::Catalogue::Default();
  EXPECT_THAT(SelectTools("files,search", registered, catalogue).value(),
              ElementsAre("read_file", "glob_files", "grep_files", "set_workspace"));
  EXPECT_THAT(SelectTools(" processes ", registered, catalogue).value(),
              ElementsAre("process_start"));
  EXPECT_EQ(SelectTools("", registered, catalogue).value().size(), 6u);
  auto bad = SelectTools("files,shell", registered, catalogue);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "unknown tool family \"shell\" (known: files, search, commands, processes, skills, "
            "network, screenshots, browser)");
}

}  // namespace
}  // namespace orvel::localmcp
