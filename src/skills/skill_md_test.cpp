#include "skills/skill_md.h"

#include <gtest/gtest.h>

#include "skills/test_support.h"

namespace orvel::skills {
namespace {

using testing::Symlink;
using testing::TempDir;

struct ParseCase {
  const char* what;
  std::string text;
  std::string name;         // expected, or empty when it fails
  std::string description;  // expected
  std::string body;         // expected
  std::string error;        // expected when it fails
};

TEST(ParseSkillMd, ReadsTheFrontMatterAndTheBody) {
  const ParseCase cases[] = {
      {"plain", "---\nname: pdf\ndescription: Fill PDF forms\n---\n# PDF\n", "pdf",
       "Fill PDF forms", "# PDF", ""},  // the whole text is trimmed first
      {"mark and blank lines first",
       "\xEF\xBB\xBF\n\n  ---\r\nname: a\r\ndescription: b\r\n---\r\nx", "a", "b", "x", ""},
      {"double and single quotes go", "---\nname: \"q n\"\ndescription: 'd'\n---\n", "q n", "d", "",
       ""},
      {"mixed quotes stay", "---\nname: \"n'\ndescription: d\n---\n", "\"n'", "d", "", ""},
      {"one quote stays", "---\nname: \"\ndescription: d\n---\n", "\"", "d", "", ""},
      {"comments, junk, other keys, last repeat wins",
       "---\n# name: c\nnot a pair\nName: X\nname: first\nname: second\ndescription: a: b\n---\n",
       "second", "a: b", "", ""},
      {"text after the closing marker starts the body", "---\nname: n\ndescription: d\n---tail\n",
       "n", "d", "tail", ""},
      {"unquoting is followed by a trim", "---\nname: \" n \"\ndescription: d\n---\n", "n", "d", "",
       ""},
      {"unicode spaces trimmed", "\xC2\xA0---\nname: n\xE3\x80\x80\ndescription: d\n---\n", "n",
       "d", "", ""},
      {"no leading marker", "name: n\n---\n", "", "", "",
       "missing frontmatter: expected leading ---"},
      {"empty block", "---\n---\n", "", "", "", "missing frontmatter closing ---"},
      {"never closed", "---\nname: n\ndescription: d\n", "", "", "",
       "missing frontmatter closing ---"},
      {"no description", "---\nname: n\n---\n", "", "", "", "frontmatter missing description"},
      {"neither", "---\nfoo: bar\n---\n", "", "", "", "frontmatter missing name"},
      {"quoted blank name", "---\nname: \"  \"\ndescription: d\n---\n", "", "", "",
       "frontmatter missing name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = ParseSkillMd(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->name, c.name);
    EXPECT_EQ(parsed->description, c.description);
    EXPECT_EQ(parsed->body, c.body);
    EXPECT_EQ(parsed->raw, c.text);
  }
}

TEST(ValidateSkillName, RefusesWhatIsNotOnePathElement) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "skill name is empty"},
      {std::string(129, 'a'), "skill name too long"},
      {std::string(128, 'a'), ""},
      {"a/b", "skill name must not contain path separators"},
      {"a\\b", "skill name must not contain path separators"},
      {std::string("..\0x", 4), "skill name must not contain control characters"},
      {"tab\there", "skill name must not contain control characters"},
      {"del\x7f", "skill name must not contain control characters"},
      {".", "invalid skill name"},
      {"..", "invalid skill name"},
      {"...", ""},
      {"my skill.v2", ""},
      {"\xC3\xA9t\xC3\xA9", ""},
  };
  for (const auto& [name, error] : cases) {
    SCOPED_TRACE(name);
    auto st = ValidateSkillName(name);
    EXPECT_EQ(st.has_value() ? "" : st.error().message(), error);
  }
}

TEST(SafeJoin, KeepsPathsInsideTheSkillFolder) {
  TempDir tmp;
  const std::string skill = tmp.Abs("skill");
  tmp.Mkdir("skill/docs");
  tmp.Mkdir("outside");
  // Links only where the system lets us make them (wine does not).
  const bool links = platform::testing::CanCreateSymlinks();
  if (links) {
    Symlink(tmp.Abs("outside"), tmp.Abs("skill/out"));    // a folder link leading out
    Symlink(tmp.Abs("skill/docs"), tmp.Abs("skill/in"));  // one that stays inside
  }
  const std::pair<std::string, std::string> cases[] = {
      {"", "path is required"},
      {".", "path is required"},
      {"/etc/passwd", "absolute paths are not allowed"},
      {"..", "path escapes skill folder"},
      {"../x", "path escapes skill folder"},
      {"docs/../../x", "path escapes skill folder"},
      {"..notes", "path escapes skill folder"},
      {"out/x", "path escapes skill folder"},
      {"docs/../ref.md", tmp.Abs("skill/ref.md")},
      {"./docs//a.md", tmp.Abs("skill/docs/a.md")},
      {"in/a.md", tmp.Abs("skill/in/a.md")},
      {"new/dir/a.md", tmp.Abs("skill/new/dir/a.md")},  // parent missing: lexical rules only
  };
  for (const auto& [rel, want] : cases) {
    if (!links && (rel.starts_with("out/") || rel.starts_with("in/"))) continue;
    SCOPED_TRACE(rel);
    auto joined = SafeJoin(skill, rel);
    EXPECT_EQ(joined.has_value() ? *joined : joined.error().message(), want);
  }
}

}  // namespace
}  // namespace orvel::skills
