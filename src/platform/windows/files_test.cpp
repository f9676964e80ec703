#include "platform/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "platform/daemonize.h"
#include "platform/exec_lookup.h"
#include "platform/paths.h"
#include "platform/single_instance.h"
#include "platform/test_support.h"
#include "platform/windows_paths.h"

namespace orvel::platform {
namespace {

using testing::TempDir;

// Every step fails in turn: the error names the step, the target keeps its old content and no
// temporary file is left; then the replacement goes through.
TEST(WindowsFiles, ReplaceFileIsAllOrNothing) {
  TempDir dir;
  dir.Put("t", "old");
  for (std::string_view step : {kReplaceCreate, kReplaceChmod, kReplaceWrite, kReplaceSync,
                                kReplaceClose, kReplaceRename}) {
    auto st = ReplaceFile(dir.Abs("t"), "new", 0644,
                          [&](std::string_view s) { return s == step ? EIO : 0; });
    ASSERT_FALSE(st) << step;
    EXPECT_EQ(st.error().kind(), step);
    EXPECT_EQ(dir.Get("t"), "old") << step;
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"t"}) << step;
  }
  ASSERT_TRUE(ReplaceFile(dir.Abs("t"), "new", 0644));
  EXPECT_EQ(dir.Get("t"), "new");
  ASSERT_TRUE(ReplaceFile(dir.Abs("ro"), "x", 0444));
  EXPECT_EQ(Stat(dir.Abs("ro"))->mode, 0444u);
}

// Names are UTF-8 on our side and UTF-16 on the system's; listings are sorted.
TEST(WindowsFiles, ListsStatsAndRemovesUnicodeNames) {
  TempDir dir;
  const std::string name = "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5.txt";  // "été 日.txt"
  ASSERT_TRUE(ReplaceFile(dir.Abs(name), "12345", 0644));
  ASSERT_TRUE(MakeDirs(dir.Abs("a/b/c"), 0755));
  ASSERT_TRUE(MakeDirs(dir.Abs("a/b/c"), 0755));  // already there: fine

  auto entries = ListDir(dir.path());
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].name, "a");
  EXPECT_EQ((*entries)[0].type, FileType::kDirectory);
  EXPECT_EQ((*entries)[1].name, name);
  EXPECT_EQ((*entries)[1].type, FileType::kRegular);

  auto info = Stat(dir.Abs(name));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->size, 5);
  EXPECT_EQ(ReadFile(dir.Abs(name)).value_or(""), "12345");
  auto limited = ReadLimited(dir.Abs(name), 4);
  ASSERT_TRUE(limited);
  EXPECT_TRUE(limited->too_big);

  EXPECT_EQ(MakeDirs(dir.Abs(name + "/x"), 0755).error().sys_errno(), ENOTDIR);
  EXPECT_EQ(Remove(dir.Abs("a/b")).error().sys_errno(), ENOTEMPTY);
  ASSERT_TRUE(Remove(dir.Abs("a/b/c")));
  ASSERT_TRUE(RemoveFile(dir.Abs(name)));
  for (auto result : {Stat(dir.Abs(name)), Lstat(dir.Abs(name))}) {
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().IsNotFound()) << result.error().message();
  }
  EXPECT_TRUE(ListDir(dir.Abs("missing")).error().IsNotFound());
}

// PATHEXT decides what runs: a bare name finds NAME.EXT in the listed order, relative PATH
// entries are skipped, and a name with a path is checked as it is.
TEST(WindowsExecLookup, FollowsPathext) {
  TempDir dir;
  dir.Put("bin/tool.cmd", "@echo off");
  dir.Put("bin/tool.txt", "");
  dir.Put("bin/notes.txt", "");
  dir.Put("other/tool.exe", "");
  ASSERT_EQ(_putenv_s("PATHEXT", ".EXE;.CMD"), 0);
  const std::string bin = dir.Abs("bin");
  const std::string list = "relative;" + bin + ";" + dir.Abs("other");
  auto found = LookPathIn("tool", list);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, WindowsJoin(bin, "tool.cmd"));
  EXPECT_EQ(*LookPathIn("tool.cmd", list), WindowsJoin(bin, "tool.cmd"));
  EXPECT_TRUE(LookPathIn("notes", list).error().IsNotFound());
  EXPECT_EQ(LookPathIn("notes", list).error().message(),
            "exec: \"notes\": executable file not found in %PATH%");
  EXPECT_EQ(*LookPathIn(dir.Abs("other/tool"), ""), dir.Abs("other/tool") + ".exe");
}

TEST(WindowsPaths, ConfigDirComesFromAppData) {
  ASSERT_EQ(_putenv_s("APPDATA", "C:\\Users\\u\\AppData\\Roaming"), 0);
  EXPECT_EQ(UserConfigDir().value_or(""), "C:\\Users\\u\\AppData\\Roaming");
  ASSERT_EQ(_putenv_s("USERPROFILE", "C:\\Users\\u"), 0);
  EXPECT_EQ(HomeDir().value_or(""), "C:\\Users\\u");
}

// The lock is a named mutex: a second holder is turned away until the first lets go.
TEST(WindowsInstanceLock, TurnsAwayASecondHolder) {
  TempDir dir;
  const std::string name = "orvel-daemon-" + std::to_string(CurrentProcessId()) + "test";
  auto first = AcquireInstanceLock(dir.Abs("state"), name);
  ASSERT_TRUE(first) << first.error().message();
  auto second = AcquireInstanceLock(dir.Abs("state"), name);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), kAlreadyRunning);
  first->reset();
  EXPECT_TRUE(AcquireInstanceLock(dir.Abs("state"), name));
}

}  // namespace
}  // namespace orvel::platform
