#include "platform/exec_lookup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace orvel::platform {
namespace {

namespace fs = std::filesystem;

class LookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvel-lookpath-XXXXXX";
    root_ = mkdtemp(tmpl);
    for (const char* d : {"a", "b", "c"}) fs::create_directory(root_ / d);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string Make(const std::string& rel, fs::perms perms) {
    const fs::path p = root_ / rel;
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, perms);
    return p.string();
  }
  std::string Dir(const char* d) const { return (root_ / d).string(); }

  fs::path root_;
};

TEST_F(LookPathTest, FindsTheFirstExecutableRegularFileOnThePath) {
  using fs::perms;
  Make("a/tool", perms::owner_read | perms::owner_write);  // not executable
  fs::create_directory(root_ / "b" / "tool");              // a directory
  const std::string want = Make("c/tool", perms::owner_all);
  Make("c/other", perms::owner_all);
  const std::string list = Dir("a") + "::" + Dir("b") + ":" + Dir("c") + "/:" + Dir("a");

  auto found = LookPathIn("tool", list);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, want);

  Make("a/other", perms::owner_all);
  EXPECT_EQ(LookPathIn("other", list).value(), Dir("a") + "/other");
}

TEST_F(LookPathTest, ReportsMissingExecutables) {
  Make("a/plain", fs::perms::owner_read);
  for (std::string_view name : {"plain", "missing", ""}) {
    auto found = LookPathIn(name, Dir("a"));
    ASSERT_FALSE(found) << name;
    EXPECT_EQ(found.error().message(),
              "exec: \"" + std::string(name) + "\": executable file not found in $PATH");
    EXPECT_TRUE(found.error().IsNotFound());
  }
}

TEST_F(LookPathTest, SkipsRelativePathEntries) {
  Make("a/planted", fs::perms::owner_all);
  const fs::path old = fs::current_path();
  fs::current_path(root_ / "a");
  auto empty_entry = LookPathIn("planted", ":/nonexistent");
  auto dot_entry = LookPathIn("planted", ".");
  auto relative_entry = LookPathIn("planted", "../a");
  fs::current_path(old);
  EXPECT_FALSE(empty_entry);
  EXPECT_FALSE(dot_entry);
  EXPECT_FALSE(relative_entry);
}

TEST_F(LookPathTest, ChecksNamesWithASlashDirectly) {
  const std::string tool = Make("a/tool", fs::perms::owner_all);
  EXPECT_EQ(LookPathIn(tool, "").value(), tool);

  const std::string plain = Make("a/plain", fs::perms::owner_read);
  auto refused = LookPathIn(plain, Dir("a"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "exec: \"" + plain + "\": permission denied");

  auto missing = LookPathIn(Dir("a") + "/missing", "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
}

TEST(LookPath, FindsTheRealShell) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh) << sh.error().message();
  EXPECT_EQ(fs::path(*sh).filename(), "sh");
  EXPECT_EQ(access(sh->c_str(), X_OK), 0);
}

}  // namespace
}  // namespace orvel::platform
