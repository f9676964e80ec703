#include "tools/files/fileutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tools/files/test_support.h"

namespace orvel::tools {
namespace {

using testing::TempDir;

mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(AtomicWriteFile, ReplacesTheTargetWithTheGivenMode) {
  TempDir dir;
  dir.Put("t.txt", "old");
  ASSERT_TRUE(AtomicWriteFile(dir.Abs("t.txt"), "new content", 0640));
  EXPECT_EQ(dir.Get("t.txt"), "new content");
  EXPECT_EQ(modeOf(dir.Abs("t.txt")), 0640u);
  ASSERT_TRUE(AtomicWriteFile(dir.Abs("empty"), "", 0600));
  EXPECT_EQ(dir.Get("empty"), "");
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"empty", "t.txt"}));
}

// Fails each step in turn: the error names the step, the target keeps its old content and no
// temporary file stays behind.
TEST(AtomicWriteFile, EveryFailingStepLeavesTheTargetAndNoTemporaryFile) {
  struct Case {
    const char* step;
    const char* prefix;
  } cases[] = {
      {"create", "create temp file: open "}, {"write", "write temp file: write "},
      {"sync", "sync temp file: sync "},     {"chmod", "chmod temp file: chmod "},
      {"close", "close temp file: close "},  {"rename", "rename temp to target: rename "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.Put("t.txt", "old");
    std::string step = c.step;
    auto st = AtomicWriteFile(dir.Abs("t.txt"), "new", 0644,
                              [&](std::string_view s) { return s == step ? EIO : 0; });
    ASSERT_FALSE(st) << c.step;
    const std::string& msg = st.error().message();
    EXPECT_EQ(msg.rfind(c.prefix, 0), 0u) << msg;
    EXPECT_NE(msg.find(dir.path() + "/.orvel-"), std::string::npos) << msg;
    EXPECT_NE(msg.find("input/output error"), std::string::npos) << msg;
    EXPECT_EQ(dir.Get("t.txt"), "old") << c.step;
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"t.txt"}) << c.step;
  }
}

TEST(AtomicWriteFile, RealRenameFailureOverADirectory) {
  TempDir dir;
  dir.Put("d/keep", "x");
  auto st = AtomicWriteFile(dir.Abs("d"), "data", 0644);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().message().rfind("rename temp to target: rename " + dir.path() + "/.orvel-", 0),
      0u);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"d"});
  EXPECT_EQ(dir.Get("d/keep"), "x");
}

TEST(AtomicWriteFile, MissingDirectory) {
  TempDir dir;
  auto st = AtomicWriteFile(dir.Abs("no/t.txt"), "data", 0644);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("create temp file: open " + dir.path() + "/no/.orvel-", 0),
            0u);
  EXPECT_NE(st.error().message().find(": no such file or directory"), std::string::npos);
}

// Three threads keep taking one path, so entries are dropped and made again while others wait:
// a waiter must still get the lock the holder releases, not a fresh one beside it.
// Only old files of the exact temporary pattern go, in the folders the sweep covers.
TEST(RemoveStaleTempFiles, RemovesOnlyOldFilesOfTheExactPattern) {
  TempDir dir;
  const auto now = std::chrono::system_clock::now();
  auto put = [&](const std::string& rel, std::chrono::hours age) {
    dir.Put(rel, "x");
    const auto when = std::chrono::system_clock::to_time_t(now - age);
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.Abs(rel).c_str(), times, 0), 0) << rel;
  };
  put(".orvel-123", std::chrono::hours(48));
  put(".orvel-456", std::chrono::hours(1));  // fresh: a write may be under way
  put(".orvel-12a", std::chrono::hours(48));
  put(".orvel-", std::chrono::hours(48));
  put("orvel-123", std::chrono::hours(48));
  put("sub/.orvel-7", std::chrono::hours(48));
  put("sub/deeper/.orvel-10", std::chrono::hours(48));
  put("node_modules/.orvel-8", std::chrono::hours(48));
  ASSERT_EQ(::symlink(dir.Abs(".orvel-12a").c_str(), dir.Abs(".orvel-9").c_str()), 0);

  EXPECT_EQ(RemoveStaleTempFiles(dir.path(), {.depth = 1, .now = now}),
            (std::vector<std::string>{dir.Abs(".orvel-123"), dir.Abs("sub/.orvel-7")}));
  EXPECT_EQ(dir.Names(),
            (std::vector<std::string>{".orvel-", ".orvel-12a", ".orvel-456", ".orvel-9",
                                      "node_modules", "orvel-123", "sub"}));
  EXPECT_EQ(dir.Names("sub"), (std::vector<std::string>{"deeper"}));
  // Deeper folders only as far as asked.
  EXPECT_EQ(RemoveStaleTempFiles(dir.path(), {.depth = 0, .now = now}), std::vector<std::string>{});
  EXPECT_EQ(RemoveStaleTempFiles(dir.path(), {.depth = 5, .now = now}),
            std::vector<std::string>{dir.Abs("sub/deeper/.orvel-10")});
  EXPECT_EQ(dir.Names("node_modules"), std::vector<std::string>{".orvel-8"});
}

TEST(FileMutex, SerialisesHoldersOfOnePathOnly) {
  FileMutex table;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  auto worker = [&] {
    for (int i = 0; i < 2000; ++i) {
      FileLockGuard lock(table, "/same/path");
      if (inside.fetch_add(1) != 0) overlap = true;
      std::this_thread::yield();
      inside.fetch_sub(1);
    }
  };
  std::thread a(worker), b(worker), c(worker);
  a.join(), b.join(), c.join();
  EXPECT_FALSE(overlap);
  // Different spellings are different locks: holding one does not block the other.
  table.Lock("/x/a");
  std::thread other([&] {
    table.Lock("/x/./a");
    table.Unlock("/x/./a");
  });
  other.join();
  table.Unlock("/x/a");
  table.Unlock("/never/locked");  // ignored
  EXPECT_EQ(table.Size(), 0u);
}

// A daemon writes many paths over its life; only those being written take room.
TEST(FileMutex, ForgetsAPathOnceNoOneHoldsOrWaitsForIt) {
  FileMutex table;
  for (int i = 0; i < 100; ++i) {
    FileLockGuard lock(table, "/w/" + std::to_string(i));
    EXPECT_EQ(table.Size(), 1u);
  }
  EXPECT_EQ(table.Size(), 0u);
}

}  // namespace
}  // namespace orvel::tools
