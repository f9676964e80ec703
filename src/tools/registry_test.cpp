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

TEST(ToolArgs, EmptyNullAndWrongKinds) {
  EXPECT_EQ(ParseArgs("", "readFileArgs").error().message(), "unexpected end of JSON input");
  EXPECT_TRUE(ParseArgs("null", "readFileArgs")->empty());
  EXPECT_EQ(ParseArgs("[1]", "readFileArgs").error().message(),
            "json: cannot unmarshal array into value of type readFileArgs");
  EXPECT_EQ(ParseArgs(R"({"path":"a"})", "readFileArgs")->at("path").get_string(), "a");
}

}  // namespace
}  // namespace orvel::tools
