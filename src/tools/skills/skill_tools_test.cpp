#include "tools/skills/skill_tools.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/json.h"
#include "core/text.h"
#include "mcp/catalogue.h"
#include "skills/test_support.h"

namespace orvel::tools {
namespace {

using skills::testing::PutSkill;
using skills::testing::SkillMd;
using skills::testing::TempDir;

class SkillToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.Mkdir("home");
    tmp_.Mkdir("proj/.git");
    manager_ = skills::Manager::New({.home = tmp_.Abs("home")});
  }

  // The text of the tool's answer, or "error: MESSAGE".
  std::string Call(ToolExecutor&& tool, std::string_view args) {
    auto result = tool.Execute(Context::Background(), args);
    if (!result) return "error: " + result.error().message();
    auto v = json::Parse(*result);
    return std::string(v->at("content").at(0).at("text").get_string());
  }

  TempDir tmp_;
  std::shared_ptr<skills::Manager> manager_;
};

TEST_F(SkillToolsTest, ListsRowsWithOnlyTheMembersThatApply) {
  EXPECT_EQ(Call(SkillListExecutor(manager_), ""), "[]");
  PutSkill(tmp_, "home/.orvel/skills/a", "a", "global <a>");
  PutSkill(tmp_, "proj/.claude/skills/a", "a", "project a");
  tmp_.Mkdir("home/.codex/skills/bad");
  manager_->SetWorkspace(tmp_.Abs("proj"));
  // The roots as the answer's JSON text spells them (Windows paths hold backslashes).
  auto root = [&](const std::string& rel) {
    std::string quoted;
    json::AppendString(quoted, tmp_.Abs(rel));
    return quoted.substr(1, quoted.size() - 2);
  };
  const std::string want = R"([
  {
    "name": "a",
    "description": "project a",
    "scope": "project",
    "sourceLabel": ".claude",
    "sourceRoot": ")" + root("proj/.claude/skills") +
                           R"(",
    "status": "ok",
    "shadows": [
      ".orvel:a"
    ]
  },
  {
    "name": "a",
    "description": "global \u003ca\u003e",
    "scope": "global",
    "sourceLabel": ".orvel",
    "sourceRoot": ")" + root("home/.orvel/skills") +
                           R"(",
    "status": "ok",
    "shadowedBy": ".claude:a"
  },
  {
    "name": "bad",
    "description": "",
    "scope": "global",
    "sourceLabel": ".codex",
    "sourceRoot": ")" + root("home/.codex/skills") +
                           R"(",
    "status": "invalid",
    "invalidReason": "missing SKILL.md"
  }
])";
  for (const char* args : {"", "null", "{}", R"({"query":"","unknown":1})"}) {
    EXPECT_EQ(Call(SkillListExecutor(manager_), args), want) << args;
  }
  auto filtered =
      json::Parse(Call(SkillListExecutor(manager_), R"({"scope":"global","query":"BAD"})"));
  ASSERT_TRUE(filtered);
  ASSERT_EQ(filtered->as_array().size(), 1u);
  EXPECT_EQ(filtered->as_array()[0].at("name").as_string(), "bad");
}

TEST_F(SkillToolsTest, LoadsASkillOrOneOfItsFiles) {
  PutSkill(tmp_, "home/.orvel/skills/pdf", "pdf", "forms");
  tmp_.Put("home/.orvel/skills/pdf/ref.md", "see <here>");
  PutSkill(tmp_, "home/.claude/skills/solo", "solo", "alone");
  const std::string dir = tmp_.Abs("home/.orvel/skills/pdf");
  EXPECT_EQ(Call(SkillLoadExecutor(manager_), R"({"name":"pdf","path":"ref.md"})"), R"({
  "content": "see \u003chere\u003e",
  "name": "pdf",
  "path": "ref.md",
  "scope": "global",
  "sourceLabel": ".orvel"
})");
  auto skill = json::Parse(Call(SkillLoadExecutor(manager_), R"({"name":"pdf"})"));
  ASSERT_TRUE(skill);
  std::vector<std::string> keys;
  for (const auto& [k, v] : skill->as_object()) keys.emplace_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"content", "description", "dir", "files", "name",
                                            "scope", "sourceLabel", "sourceRoot"}));
  EXPECT_EQ(skill->at("content").as_string(), SkillMd("pdf", "forms"));
  EXPECT_EQ(skill->at("dir").as_string(), dir);
  EXPECT_EQ(json::Write(skill->at("files")), R"(["ref.md"])");
  auto solo = json::Parse(Call(SkillLoadExecutor(manager_), R"({"name":"solo"})"));
  ASSERT_TRUE(solo);
  EXPECT_TRUE(solo->at("files").is_null());
}

TEST_F(SkillToolsTest, ChecksArgumentsBeforeTheManager) {
  const std::string project_refusal =
      "error: project-scope writes are not supported in v1; omit scope (saves to ~/.orvel/skills)";
  const std::pair<std::string, std::string> cases[] = {
      {Call(SkillLoadExecutor(manager_), ""), "error: parse args: unexpected end of JSON input"},
      {Call(SkillLoadExecutor(manager_), "{}"), "error: name is required"},
      {Call(SkillLoadExecutor(manager_), R"({"name":1})"),
       "error: parse args: json: cannot unmarshal number into field name of type string"},
      {Call(SkillLoadExecutor(manager_), R"({"name":"x"})"), "error: skill not found: x"},
      {Call(SkillListExecutor(manager_), "[]"),
       "error: parse args: json: cannot unmarshal array into value of type SkillListArgs"},
      {Call(SkillSaveExecutor(manager_), R"({"name":"p","content":"x","scope":"project"})"),
       project_refusal},
      {Call(SkillSaveExecutor(manager_), R"({"name":"p","scope":"project"})"), project_refusal},
      {Call(SkillSaveExecutor(manager_), R"({"name":"p"})"),
       "error: name and content are required"},
      {Call(SkillSaveExecutor(manager_), R"({"name":"a/b","content":"x"})"),
       "error: skill name must not contain path separators"},
      {Call(SkillSaveExecutor(manager_), R"({"name":"p","content":"x","files":{"a":1}})"),
       "error: parse args: json: cannot unmarshal number into field files of type string"},
      {Call(SkillDeleteExecutor(manager_), R"({})"), "error: name is required"},
      {Call(SkillDeleteExecutor(manager_), R"({"name":"x"})"),
       "error: skill not found in ~/.orvel/skills: x"},
      {Call(SkillImportExecutor(manager_), R"({"name":"x"})"), "error: source is required"},
      {Call(SkillImportExecutor(nullptr), R"({"source":"x"})"),
       "error: skills manager not configured"},
      {Call(SkillListExecutor(nullptr), ""), "error: skills manager not configured"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  EXPECT_FALSE(std::filesystem::exists(tmp_.Abs("home/.orvel/skills/p")));
}

TEST_F(SkillToolsTest, SavesDeletesAndImportsWithTheirAnswers) {
  const std::string save = R"({"name":"n","content":"---\nname: n\ndescription: d\n---\n",)"
                           R"("files":{"ref/a.md":"a"},"scope":"global"})";
  EXPECT_EQ(Call(SkillSaveExecutor(manager_), save), R"(saved skill "n" to ~/.orvel/skills/n)");
  EXPECT_EQ(tmp_.Get("home/.orvel/skills/n/ref/a.md"), "a");
  EXPECT_EQ(Call(SkillDeleteExecutor(manager_), R"({"name":"n"})"),
            R"(deleted skill "n" from ~/.orvel/skills)");
  // Without a name the answer names the source, though the skill took its front matter's.
  PutSkill(tmp_, "src/folder", "fancy");
  const std::string src = tmp_.Abs("src/folder");
  std::string src_json;
  json::AppendString(src_json, src);
  EXPECT_EQ(Call(SkillImportExecutor(manager_), R"({"source":)" + src_json + "}"),
            "imported skill " + Quote(src) + " into ~/.orvel/skills");
  EXPECT_EQ(tmp_.Get("home/.orvel/skills/fancy/SKILL.md"), SkillMd("fancy", "does things"));
  EXPECT_EQ(Call(SkillImportExecutor(manager_), R"({"source":)" + src_json + R"(,"name":"other"})"),
            R"(imported skill "other" into ~/.orvel/skills)");
}

// The relay's MCP endpoint describes what the daemon registers: same names, same capability.
TEST_F(SkillToolsTest, MatchTheirMcpCatalogueEntries) {
  std::vector<std::unique_ptr<ToolExecutor>> tools;
  tools.push_back(std::make_unique<SkillListExecutor>(manager_));
  tools.push_back(std::make_unique<SkillLoadExecutor>(manager_));
  tools.push_back(std::make_unique<SkillSaveExecutor>(manager_));
  tools.push_back(std::make_unique<SkillDeleteExecutor>(manager_));
  tools.push_back(std::make_unique<SkillImportExecutor>(manager_));
  for (const auto& tool : tools) {
    const mcp::CatalogueTool* entry = mcp::Catalogue::Default().Find(tool->Name());
    ASSERT_NE(entry, nullptr) << tool->Name();
    EXPECT_EQ(entry->capability, "skills");
    EXPECT_EQ(tool->RequiredCapability(), "skills");
  }
}

}  // namespace
}  // namespace orvel::tools
