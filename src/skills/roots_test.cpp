#include "skills/roots.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/test_support.h"
#include "skills/test_support.h"

namespace orvel::skills {
namespace {

using testing::PutSkill;
using testing::Symlink;
using testing::TempDir;

// "label:name status reason shadowedBy [shadows]" per entry, in list order.
std::vector<std::string> describe(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    std::string line = e.scope + " " + e.source_label + ":" + e.name + " " + e.status;
    if (!e.invalid_reason.empty()) line += " (" + e.invalid_reason + ")";
    if (!e.shadowed_by.empty()) line += " hidden by " + e.shadowed_by;
    for (const auto& s : e.shadows) line += " hides " + s;
    out.push_back(line);
  }
  return out;
}

// Windows joins with "\\"; the expectations below are written with "/".
std::string slashed(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

TEST(Roots, ListsTheFoldersOfEveryToolInPrecedenceOrder) {
  std::vector<std::string> got;
  for (const auto& r : GlobalRoots("/h")) {
    got.push_back(r.scope + " " + r.label + " " + slashed(r.path));
  }
  for (const auto& r : ProjectRoots("/p/")) {
    got.push_back(r.scope + " " + r.label + " " + slashed(r.path));
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "global .orvel /h/.orvel/skills",
                     "global .agents /h/.agents/skills",
                     "global .claude /h/.claude/skills",
                     "global .cursor /h/.cursor/skills",
                     "global .cursor/skills-cursor /h/.cursor/skills-cursor",
                     "global .codex /h/.codex/skills",
                     "global .gemini /h/.gemini/antigravity/skills",
                     "global .copilot /h/.copilot/skills",
                     "project .orvel /p/.orvel/skills",
                     "project .agents /p/.agents/skills",
                     "project .claude /p/.claude/skills",
                     "project .cursor /p/.cursor/skills",
                 }));
  EXPECT_TRUE(GlobalRoots("").empty());
  EXPECT_TRUE(ProjectRoots("").empty());
  EXPECT_EQ(slashed(WritableRoot("/h")), "/h/.orvel/skills");
  EXPECT_EQ(WritableRoot(""), "");
}

// A home and a project with the skill folders of several tools.
class ScanTest : public ::testing::Test {
 protected:
  std::vector<Entry> Scan() {
    std::vector<Root> roots = ProjectRoots(tmp_.Abs("proj"));
    for (auto& r : GlobalRoots(tmp_.Abs("home"))) roots.push_back(r);
    return ScanRoots(roots);
  }
  TempDir tmp_;
};

TEST_F(ScanTest, ProjectSkillsWinAndEveryProblemShowsAsInvalid) {
  PutSkill(tmp_, "home/.orvel/skills/review", "review", "global review");
  PutSkill(tmp_, "proj/.claude/skills/review", "review", "project review");
  PutSkill(tmp_, "home/.codex/skills/review-2", "review");  // named by its front matter
  PutSkill(tmp_, "home/.gemini/antigravity/skills/zeta", "zeta");
  PutSkill(tmp_, "home/.cursor/skills/.hidden", "hidden");
  tmp_.Mkdir("home/.agents/skills/empty");
  tmp_.Put("home/.agents/skills/broken/SKILL.md", "no front matter");
  tmp_.Put("home/.agents/skills/huge/SKILL.md",
           "---\nname: huge\ndescription: d\n---\n" + std::string(524288, 'x'));
  tmp_.Put("home/.agents/skills/file.md", "a file, not a folder");
  // An invalid folder named like a valid skill takes part in no collision.
  tmp_.Mkdir("home/.copilot/skills/zeta");

  EXPECT_EQ(describe(Scan()),
            (std::vector<std::string>{
                "project .claude:review ok hides .orvel:review hides .codex:review",
                "global .gemini:zeta ok",
                "global .agents:broken invalid (missing frontmatter: expected leading ---)",
                "global .agents:empty invalid (missing SKILL.md)",
                "global .agents:huge invalid (SKILL.md too large)",
                "global .codex:review ok hidden by .claude:review",
                "global .orvel:review ok hidden by .claude:review",
                "global .copilot:zeta invalid (missing SKILL.md)",
            }));
}

TEST_F(ScanTest, FollowsLinksToSkillFoldersButListsEachFolderOnce) {
  if (!platform::testing::CanCreateSymlinks()) {
    GTEST_SKIP() << "this system cannot create symbolic links (wine does not implement them)";
  }
  PutSkill(tmp_, "shared/lint", "lint");
  tmp_.Mkdir("home/.claude/skills");
  tmp_.Mkdir("home/.cursor/skills");
  Symlink(tmp_.Abs("shared/lint"), tmp_.Abs("home/.claude/skills/lint"));
  Symlink(tmp_.Abs("shared/lint"), tmp_.Abs("home/.cursor/skills/lint-again"));
  // The same root reached twice (a tool's folder linked to another's) adds nothing.
  tmp_.Mkdir("home/.codex");
  Symlink(tmp_.Abs("home/.claude/skills"), tmp_.Abs("home/.codex/skills"));
  Symlink(tmp_.Abs("home/.cursor/skills/loop"), tmp_.Abs("home/.cursor/skills/loop"));
  Symlink(tmp_.Abs("nowhere"), tmp_.Abs("home/.cursor/skills/dangling"));

  auto entries = Scan();
  ASSERT_EQ(describe(entries), (std::vector<std::string>{"global .claude:lint ok"}));
  EXPECT_EQ(entries[0].dir, tmp_.Abs("home/.claude/skills/lint"));
  EXPECT_EQ(entries[0].real_dir, tmp_.Abs("shared/lint"));
  EXPECT_EQ(entries[0].source_root, tmp_.Abs("home/.claude/skills"));
}

TEST(FindGitRoot, TakesTheClosestWorkTreeAboveTheWorkspace) {
  TempDir tmp;
  tmp.Mkdir("repo/.git");
  tmp.Mkdir("repo/src/deep");
  tmp.Put("linked/.git", "gitdir: /elsewhere\n");  // a linked work tree
  tmp.Mkdir("linked/pkg");
  tmp.Mkdir("plain/sub");
  EXPECT_EQ(FindGitRoot(tmp.Abs("repo/src/deep")), tmp.Abs("repo"));
  EXPECT_EQ(FindGitRoot(tmp.Abs("linked/pkg")), tmp.Abs("linked"));
  EXPECT_EQ(FindGitRoot(tmp.Abs("plain/sub") + "/"), tmp.Abs("plain/sub") + "/");
  EXPECT_EQ(FindGitRoot(""), "");
}

TEST(ListBundledFiles, ListsEveryFileButTheSkillItself) {
  if (!platform::testing::CanCreateSymlinks()) {
    GTEST_SKIP() << "this system cannot create symbolic links (wine does not implement them)";
  }
  TempDir tmp;
  PutSkill(tmp, "s", "s");
  tmp.Put("s/scripts/run.sh", "#!/bin/sh\n");
  tmp.Put("s/scripts/SKILL.md", "nested copies count");
  tmp.Put("s/Z.md", "z");
  tmp.Put("s/.git/config", "x");
  tmp.Put("s/lib/node_modules/m/index.js", "x");
  Symlink(tmp.Abs("s/scripts"), tmp.Abs("s/link-to-dir"));
  EXPECT_EQ(
      ListBundledFiles(tmp.Abs("s")),
      (std::vector<std::string>{"Z.md", "link-to-dir", "scripts/SKILL.md", "scripts/run.sh"}));
  EXPECT_TRUE(ListBundledFiles(tmp.Abs("missing")).empty());
}

}  // namespace
}  // namespace orvel::skills
