#include "skills/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "platform/test_http_server.h"
#include "platform/test_support.h"
#include "skills/skill_md.h"
#include "skills/test_support.h"

namespace orvel::skills {
namespace {

namespace fs = std::filesystem;
using testing::PutSkill;
using testing::SkillMd;
using testing::Symlink;
using testing::TempDir;

std::vector<std::string> names(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.source_label + ":" + e.name);
  return out;
}

std::string errorOf(const Status& st) { return st ? "ok" : st.error().message(); }

// A home with skills of several tools and a project (a git work tree) with its own.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.Mkdir("home");
    tmp_.Mkdir("proj/.git");
    tmp_.Mkdir("proj/app");
    tmp_.Mkdir("cwd");
  }

  std::shared_ptr<Manager> Make(Manager::Options options = {}) {
    options.home = Home();
    options.working_dir = tmp_.Abs("cwd");
    return Manager::New(std::move(options));
  }

  std::string Home() const { return tmp_.Abs("home"); }
  std::string Orvel(const std::string& rel = "") const {
    return tmp_.Abs("home/.orvel/skills" + (rel.empty() ? "" : "/" + rel));
  }

  TempDir tmp_;
};

TEST_F(ManagerTest, ListsFiltersAndFollowsTheWorkspace) {
  PutSkill(tmp_, "home/.orvel/skills/review", "review", "Careful code REVIEW");
  PutSkill(tmp_, "home/.claude/skills/deploy", "deploy", "ship it");
  PutSkill(tmp_, "proj/.claude/skills/review", "review", "project review");
  tmp_.Mkdir("home/.codex/skills/broken");
  auto m = Make();
  EXPECT_EQ(names(m->List("", "")),
            (std::vector<std::string>{".claude:deploy", ".orvel:review", ".codex:broken"}));
  EXPECT_TRUE(m->List("", "project").empty());

  // The project directory is the work tree above the workspace.
  m->SetWorkspace(tmp_.Abs("proj/app"));
  EXPECT_EQ(names(m->List("", "")), (std::vector<std::string>{".claude:deploy", ".claude:review",
                                                              ".codex:broken", ".orvel:review"}));
  EXPECT_EQ(names(m->List("", "project")), (std::vector<std::string>{".claude:review"}));
  // The query matches name, description and label, whatever the case.
  EXPECT_EQ(names(m->List("Code review", "")), (std::vector<std::string>{".orvel:review"}));
  EXPECT_EQ(names(m->List(".CLAUDE", "global")), (std::vector<std::string>{".claude:deploy"}));
  // A new folder is seen by the next list without any watcher.
  PutSkill(tmp_, "home/.agents/skills/fresh", "fresh");
  EXPECT_EQ(names(m->List("fresh", "")), (std::vector<std::string>{".agents:fresh"}));
}

TEST_F(ManagerTest, LoadsSkillsAndTheirFiles) {
  PutSkill(tmp_, "home/.orvel/skills/pdf", "pdf", "forms");
  tmp_.Put("home/.orvel/skills/pdf/ref/forms.md", "field list");
  tmp_.Put("home/.orvel/skills/pdf/big.bin", std::string(kMaxResourceSize + 1, 'x'));
  PutSkill(tmp_, "home/.claude/skills/solo", "solo");
  PutSkill(tmp_, "proj/.orvel/skills/solo", "solo", "project solo");
  tmp_.Mkdir("home/.codex/skills/broken");
  auto m = Make();
  m->SetWorkspace(tmp_.Abs("proj"));

  auto pdf = m->Load("pdf", "", "");
  ASSERT_TRUE(pdf) << pdf.error().message();
  EXPECT_EQ(pdf->content, SkillMd("pdf", "forms"));
  EXPECT_EQ(pdf->dir, Orvel("pdf"));
  EXPECT_EQ(pdf->source_root, Orvel());
  EXPECT_EQ(pdf->files, (std::vector<std::string>{"big.bin", "ref/forms.md"}));

  auto ref = m->Load("pdf", "", "ref/../ref/forms.md");
  ASSERT_TRUE(ref) << ref.error().message();
  EXPECT_EQ(ref->content, "field list");
  EXPECT_EQ(ref->path, "ref/../ref/forms.md");

  // The scope reaches a skill that a project skill hides; a folder with only SKILL.md has no
  // file list at all.
  auto hidden = m->Load("solo", "global", "");
  ASSERT_TRUE(hidden) << hidden.error().message();
  EXPECT_EQ(hidden->source_label, ".claude");
  EXPECT_EQ(hidden->files, std::nullopt);
  EXPECT_EQ(m->Load("solo", "", "")->description, "project solo");

  const std::pair<Result<Loaded>, std::string> failures[] = {
      {m->Load("broken", "", ""), "skill not found: broken"},
      {m->Load("broken", "global", ""), "skill broken is invalid: missing SKILL.md"},
      {m->Load("nope", "project", ""), "skill not found: nope"},
      {m->Load("pdf", "", "../solo/SKILL.md"), "path escapes skill folder"},
      {m->Load("pdf", "", "big.bin"), "resource exceeds size limit"},
      {m->Load("pdf", "", "missing.md"),
       "read resource: stat " + Orvel("pdf/missing.md") + ": no such file or directory"},
  };
  for (const auto& [got, want] : failures) {
    EXPECT_EQ(got ? "ok" : got.error().message(), want);
  }
}

TEST_F(ManagerTest, SavesIntoTheWritableRootOnly) {
  auto m = Make();
  ASSERT_EQ(errorOf(m->Save("notes", SkillMd("notes", "n"), {{"a/b.md", "b"}, {"c.txt", "c"}})),
            "ok");
  EXPECT_EQ(tmp_.Get("home/.orvel/skills/notes/SKILL.md"), SkillMd("notes", "n"));
  EXPECT_EQ(tmp_.Get("home/.orvel/skills/notes/a/b.md"), "b");
  EXPECT_EQ(names(m->List("", "")), (std::vector<std::string>{".orvel:notes"}));
  if (platform::testing::FilesHaveModeBits()) {
    struct stat st {};
    ASSERT_EQ(::stat(Orvel("notes/SKILL.md").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }

  // A reader holding the old file keeps it whole: the new text comes in by rename.
  fs::create_hard_link(Orvel("notes/SKILL.md"), tmp_.Abs("old-copy"));
  ASSERT_EQ(errorOf(m->Save("notes", SkillMd("notes", "second"), {})), "ok");
  EXPECT_EQ(tmp_.Get("old-copy"), SkillMd("notes", "n"));
  EXPECT_EQ(tmp_.Get("home/.orvel/skills/notes/SKILL.md"), SkillMd("notes", "second"));
  EXPECT_EQ(tmp_.Names("home/.orvel/skills/notes"),
            (std::vector<std::string>{"SKILL.md", "a", "c.txt"}));

  const std::pair<Status, std::string> refused[] = {
      {m->Save("x", "", {}), "content is required"},
      {m->Save("x", std::string(kMaxSkillMdSize + 1, 'x'), {}), "content exceeds size limit"},
      {m->Save("x", "no front matter", {}),
       "invalid SKILL.md: missing frontmatter: expected leading ---"},
      {m->Save("a/b", SkillMd("a", "b"), {}), "skill name must not contain path separators"},
      // Cut at the NUL by the system call, this name would write ~/.orvel/SKILL.md.
      {m->Save(std::string("..\0x", 4), SkillMd("x", "y"), {}),
       "skill name must not contain control characters"},
  };
  for (const auto& [got, want] : refused) EXPECT_EQ(errorOf(got), want);
  EXPECT_FALSE(fs::exists(Orvel("x")));
  EXPECT_FALSE(fs::exists(tmp_.Abs("home/.orvel/SKILL.md")));

  // An extra file that climbs out stops the save after SKILL.md was written.
  EXPECT_EQ(errorOf(m->Save("esc", SkillMd("esc", "e"), {{"../notes/SKILL.md", "evil"}})),
            "path escapes skill folder");
  EXPECT_TRUE(fs::exists(Orvel("esc/SKILL.md")));
  EXPECT_EQ(tmp_.Get("home/.orvel/skills/notes/SKILL.md"), SkillMd("notes", "second"));
  EXPECT_EQ(errorOf(m->Save("esc", SkillMd("esc", "e"),
                            {{"big", std::string(kMaxResourceSize + 1, 'x')}})),
            "bundled file big exceeds size limit");
}

TEST_F(ManagerTest, RefusesToWriteThroughALinkAtTheFinalName) {
  if (!platform::testing::CanCreateSymlinks()) {
    GTEST_SKIP() << "this system cannot create symbolic links (wine does not implement them)";
  }
  auto m = Make();
  tmp_.Put("victim", "precious");
  tmp_.Mkdir("home/.orvel/skills/trap");
  Symlink(tmp_.Abs("victim"), Orvel("trap/SKILL.md"));
  EXPECT_EQ(errorOf(m->Save("trap", SkillMd("trap", "t"), {})),
            "refusing to write through symbolic link: " + Orvel("trap/SKILL.md"));
  PutSkill(tmp_, "home/.orvel/skills/ok", "ok");
  Symlink(tmp_.Abs("victim"), Orvel("ok/extra.md"));
  EXPECT_EQ(errorOf(m->Save("ok", SkillMd("ok", "o"), {{"extra.md", "overwrite"}})),
            "refusing to write through symbolic link: " + Orvel("ok/extra.md"));
  EXPECT_EQ(tmp_.Get("victim"), "precious");
}

TEST_F(ManagerTest, DeletesOnlyInsideTheWritableRoot) {
  if (!platform::testing::CanCreateSymlinks()) {
    GTEST_SKIP() << "this system cannot create symbolic links (wine does not implement them)";
  }
  auto m = Make();
  PutSkill(tmp_, "home/.orvel/skills/gone", "gone");
  tmp_.Put("home/.orvel/skills/gone/deep/file", "x");
  PutSkill(tmp_, "elsewhere/keep", "keep");
  Symlink(tmp_.Abs("elsewhere/keep"), Orvel("keep"));
  PutSkill(tmp_, "home/.orvel/skills/real", "real");
  Symlink(Orvel("real"), Orvel("alias"));

  EXPECT_EQ(errorOf(m->Delete("gone")), "ok");
  EXPECT_FALSE(fs::exists(Orvel("gone")));
  EXPECT_EQ(errorOf(m->Delete("gone")), "skill not found in ~/.orvel/skills: gone");
  EXPECT_EQ(errorOf(m->Delete("keep")), "refusing to delete outside ~/.orvel/skills");
  EXPECT_TRUE(fs::exists(tmp_.Abs("elsewhere/keep/SKILL.md")));
  EXPECT_EQ(errorOf(m->Delete("..")), "invalid skill name");
  // A link inside the root is removed as a link.
  EXPECT_EQ(errorOf(m->Delete("alias")), "ok");
  EXPECT_FALSE(fs::exists(Orvel("alias")));
  EXPECT_TRUE(fs::exists(Orvel("real/SKILL.md")));
  EXPECT_EQ(names(m->List("", "")), (std::vector<std::string>{".orvel:keep", ".orvel:real"}));
}

TEST_F(ManagerTest, ImportsFoldersAndOtherToolsSkills) {
  if (!platform::testing::CanCreateSymlinks()) {
    GTEST_SKIP() << "this system cannot create symbolic links (wine does not implement them)";
  }
  auto m = Make();
  m->SetWorkspace(tmp_.Abs("proj"));
  PutSkill(tmp_, "src/tidy", "tidy", "tidies");
  tmp_.Put("src/tidy/scripts/run.sh", "echo run");
  tmp_.Put("src/tidy/.git/HEAD", "ref");
  tmp_.Put("src/tidy/huge.bin", std::string(kMaxResourceSize + 1, 'x'));
  tmp_.Put("outside-secret", "secret");
  Symlink("scripts/run.sh", tmp_.Abs("src/tidy/run-link.sh"));       // stays inside: copied
  Symlink(tmp_.Abs("outside-secret"), tmp_.Abs("src/tidy/secret"));  // leads out: left out
  Symlink(tmp_.Abs("src/tidy"), tmp_.Abs("src/tidy/scripts/loop"));  // a loop: not followed
  Symlink(tmp_.Abs("src"), tmp_.Abs("src/tidy/up"));                 // a folder: not followed

  ASSERT_EQ(errorOf(m->Import(tmp_.Abs("src/tidy"), "")), "ok");
  EXPECT_EQ(ListBundledFiles(Orvel("tidy")),
            (std::vector<std::string>{"run-link.sh", "scripts/run.sh"}));
  EXPECT_EQ(tmp_.Get("home/.orvel/skills/tidy/run-link.sh"), "echo run");
  EXPECT_TRUE(fs::exists(Orvel("tidy/.git/HEAD")));  // listed files skip it; imports do not

  // Relative to the working directory, and under the home directory, with another name.
  PutSkill(tmp_, "cwd/rel", "rel");
  EXPECT_EQ(errorOf(m->Import("./rel", "rel-copy")), "ok");
  EXPECT_EQ(errorOf(m->Import("../src/tidy", "tidy-2")), "ok");
  PutSkill(tmp_, "home/mine", "mine");
  EXPECT_EQ(errorOf(m->Import("~/mine", "")), "ok");
  // A bare name copies the active skill from whichever root holds it.
  PutSkill(tmp_, "proj/.claude/skills/lint", "lint");
  tmp_.Put("proj/.claude/skills/lint/rules.md", "rules");
  EXPECT_EQ(errorOf(m->Import("lint", "")), "ok");
  EXPECT_EQ(tmp_.Get("home/.orvel/skills/lint/rules.md"), "rules");
  EXPECT_EQ(tmp_.Names("home/.orvel/skills"),
            (std::vector<std::string>{"lint", "mine", "rel-copy", "tidy", "tidy-2"}));

  tmp_.Put("cwd/file", "x");
  tmp_.Mkdir("cwd/nomd");
  tmp_.Put("cwd/evil/SKILL.md", "---\nname: ..\tx\ndescription: d\n---\n");
  const std::pair<Status, std::string> refused[] = {
      {m->Import("", ""), "source is required"},
      {m->Import("./missing", ""), "source is not a skill directory: ./missing"},
      {m->Import("./file", ""), "source is not a skill directory: ./file"},
      {m->Import("./nomd", ""), "source missing SKILL.md: open " + tmp_.Abs("cwd/nomd/SKILL.md") +
                                    ": no such file or directory"},
      {m->Import("no-such-skill", ""), "skill not found: no-such-skill"},
      {m->Import("two words/x", ""), "skill not found: two words/x"},
      {m->Import("./evil", ""), "skill name must not contain control characters"},
  };
  for (const auto& [got, want] : refused) EXPECT_EQ(errorOf(got), want);
}

TEST_F(ManagerTest, CapsWhatOneImportCopies) {
  auto m = Make({.max_import_files = 3, .max_import_bytes = 10});
  PutSkill(tmp_, "many", "many");
  for (const char* f : {"a", "b", "c", "d"}) tmp_.Put(std::string("many/") + f, "1");
  PutSkill(tmp_, "heavy", "heavy");
  tmp_.Put("heavy/a", "123456");
  tmp_.Put("heavy/b", "123456");
  PutSkill(tmp_, "fits", "fits");
  for (const char* f : {"a", "b", "c"}) tmp_.Put(std::string("fits/") + f, "123");

  EXPECT_EQ(errorOf(m->Import(tmp_.Abs("many"), "")),
            "skill folder too large to import: more than 3 files");
  EXPECT_EQ(errorOf(m->Import(tmp_.Abs("heavy"), "")),
            "skill folder too large to import: more than 10 bytes");
  EXPECT_FALSE(fs::exists(Orvel("many")));
  EXPECT_FALSE(fs::exists(Orvel("heavy")));
  EXPECT_EQ(errorOf(m->Import(tmp_.Abs("fits"), "")), "ok");
}

// GitHub's raw-file service stands in as a local server serving a tree of files.
class GithubImportTest : public ManagerTest {
 protected:
  using Server = platform::testing::LocalHttpServer;

  std::shared_ptr<Manager> MakeFor(const Server& server,
                                   std::chrono::milliseconds limit = kGithubFetchLimit) {
    return Make({.github_raw_url = server.Url("/raw/"), .github_limit = limit});
  }

  static std::vector<std::string> Targets(const Server& server) {
    std::vector<std::string> out;
    for (const auto& r : server.Requests()) out.push_back(r.target);
    return out;
  }
};

TEST_F(GithubImportTest, TakesMasterWhenMainIsMissing) {
  Server server([](const Server::Request& r) {
    if (r.target == "/raw/acme/tools/master/skills/fmt/SKILL.md" ||
        r.target == "/raw/acme/tools/master/SKILL.md") {
      return Server::Response(200, SkillMd("fmt", "formats"));
    }
    return Server::Response(404, "404: Not Found");
  });
  auto m = MakeFor(server);
  ASSERT_EQ(errorOf(m->Import("github:acme/tools/skills/fmt/", "")), "ok");
  EXPECT_EQ(Targets(server),
            (std::vector<std::string>{"/raw/acme/tools/main/skills/fmt/SKILL.md",
                                      "/raw/acme/tools/master/skills/fmt/SKILL.md"}));
  EXPECT_EQ(tmp_.Get("home/.orvel/skills/fmt/SKILL.md"), SkillMd("fmt", "formats"));
  // Without a path the file is at the top of the branch; the name may be given.
  ASSERT_EQ(errorOf(m->Import("acme/tools", "top")), "ok");
  EXPECT_EQ(Targets(server).back(), "/raw/acme/tools/master/SKILL.md");
  EXPECT_TRUE(fs::exists(Orvel("top/SKILL.md")));
}

TEST_F(GithubImportTest, ReportsWhatWentWrong) {
  const std::string big = SkillMd("big", "b") + std::string(kMaxSkillMdSize, 'x');
  Server server([&](const Server::Request& r) {
    if (r.target.starts_with("/raw/o/big/")) return Server::Response(200, big);
    if (r.target.starts_with("/raw/o/empty/")) return Server::Response(200, "");
    if (r.target.starts_with("/raw/o/ctl/")) return Server::Response(200, SkillMd("a\x01b", "d"));
    if (r.target.starts_with("/raw/o/bad/")) return Server::Response(200, "no front matter");
    if (r.target.starts_with("/raw/o/slow/")) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      return Server::Response(200, SkillMd("slow", "s"));
    }
    return Server::Response(404, "404: Not Found");
  });
  auto m = MakeFor(server, std::chrono::milliseconds(300));
  EXPECT_EQ(errorOf(m->Import("o/none", "")),
            "fetch github skill: HTTP 404 from " + server.Url("/raw/o/none/master/SKILL.md"));
  EXPECT_EQ(errorOf(m->Import("o/big", "")), "remote SKILL.md too large");
  EXPECT_EQ(errorOf(m->Import("o/empty", "")), "fetch github skill failed");
  // A name from fetched front matter is checked like any other.
  EXPECT_EQ(errorOf(m->Import("o/ctl", "")), "skill name must not contain control characters");
  EXPECT_EQ(errorOf(m->Import("o/bad", "")), "missing frontmatter: expected leading ---");
  const std::string slow = errorOf(m->Import("o/slow", ""));
  EXPECT_TRUE(slow.starts_with("fetch github skill: Get \"" +
                               server.Url("/raw/o/slow/master/SKILL.md") + "\": "))
      << slow;
  EXPECT_NE(slow.find("timed out"), std::string::npos) << slow;
  // A stopping daemon does not wait for the fetch.
  const Context stopped = Context::Background().WithCancel();
  stopped.Cancel();
  const std::string cancelled = errorOf(m->Import("o/slow", "", stopped));
  EXPECT_NE(cancelled.find("context canceled"), std::string::npos) << cancelled;
  EXPECT_TRUE(tmp_.Names("home").empty());
}

}  // namespace
}  // namespace orvel::skills
