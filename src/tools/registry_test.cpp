#include "tools/registry.h"

#include <gtest/gtest.h>

namespace orvel::tools {
namespace {

class EchoTool : public ToolExecutor {
 public:
  EchoTool(std::string name, std::string cap, std::string reply)
      : name_(std::move(name)), cap_(std::move(cap)), reply_(std::move(reply)) {}
  Result<std::string> Execute(const Context&, std::string_view raw) override {
    if (raw == "fail") return Failf("tool failed");
    return TextResult(reply_ + ":" + std::string(raw));
  }
  std::string Name() const override { return name_; }
  std::string RequiredCapability() const override { return cap_; }

 private:
  std::string name_, cap_, reply_;
};

TEST(ToolRegistry, ExecutesByNameAndReplacesOnSameName) {
  ToolRegistry reg;
  reg.Register(std::make_shared<EchoTool>("read_file", "files", "first"));
  reg.Register(std::make_shared<EchoTool>("health_check", "", "h"));
  reg.Register(std::make_shared<EchoTool>("read_file", "files", "second"));
  auto ctx = Context::Background();
  EXPECT_EQ(*reg.Execute(ctx, "read_file", "x"),
            R"({"content":[{"text":"second:x","type":"text"}]})");
  EXPECT_EQ(reg.Execute(ctx, "read_file", "fail").error().message(), "tool failed");
  EXPECT_EQ(reg.Execute(ctx, "nope", "").error().message(), "unknown tool: nope");
  auto list = reg.ListTools();
  ASSERT_EQ(list.size(), 2u);
  for (const auto& info : list) {
    if (info.name == "health_check") {
      EXPECT_EQ(info.required_capability, "");
    }
  }
}

TEST(ToolResult, BuildsTextAndImageRecords) {
  EXPECT_EQ(TextResult("a<b"), R"({"content":[{"text":"a\u003cb","type":"text"}]})");
  EXPECT_EQ(ImageResult("\x89PNG", "image/png"),
            R"({"content":[{"data":"iVBORw==","mimeType":"image/png","type":"image"}]})");
}

// The prefix that fits once escaped never ends inside a character.
TEST(JsonTextPrefix, CountsEscapedBytesAndKeepsCharactersWhole) {
  const std::string many(5000, '<');
  struct Case {
    std::string text;
    std::size_t limit;
    std::size_t want;
  } cases[] = {
      {"abc", 2, 2},          {"abc", 3, 3},
      {"a<b", 6, 1},                            // "<" takes six bytes
      {"a<b", 7, 2},          {"\n\"x", 3, 1},  // a line feed and a quote take two each
      {"a\xC3\xA9", 2, 1},  // "é" is two bytes and two escaped: not cut in half
      {"a\xC3\xA9", 3, 3},    {many, 6 * 4096 + 5, 4096},  // across the pieces it is measured in
      {many, 6 * 5000, 5000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonTextPrefix(c.text, c.limit), c.want) << c.text.substr(0, 10) << " " << c.limit;
  }
}

TEST(ToolArgs, EmptyNullAndWrongKinds) {
  EXPECT_EQ(ParseArgs("", "readFileArgs").error().message(), "unexpected end of JSON input");
  EXPECT_TRUE(ParseArgs("null", "readFileArgs")->empty());
  EXPECT_EQ(ParseArgs("[1]", "readFileArgs").error().message(),
            "json: cannot unmarshal array into value of type readFileArgs");
  EXPECT_EQ(ParseArgs(R"({"path":"a"})", "readFileArgs")->at("path").get_string(), "a");
}

}  // namespace
}  // namespace orvel::tools
