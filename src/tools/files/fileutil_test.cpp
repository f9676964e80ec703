#include "tools/files/fileutil.h"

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
  ASSERT_TRUE(atomicWriteFile(dir.Abs("t.txt"), "new content", 0640));
  EXPECT_EQ(dir.Get("t.txt"), "new content");
  EXPECT_EQ(modeOf(dir.Abs("t.txt")), 0640u);
  ASSERT_TRUE(atomicWriteFile(dir.Abs("empty"), "", 0600));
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
    auto st = atomicWriteFile(dir.Abs("t.txt"), "new", 0644,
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
  auto st = atomicWriteFile(dir.Abs("d"), "data", 0644);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().message().rfind("rename temp to target: rename " + dir.path() + "/.orvel-", 0),
      0u);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"d"});
  EXPECT_EQ(dir.Get("d/keep"), "x");
}

TEST(AtomicWriteFile, MissingDirectory) {
  TempDir dir;
  auto st = atomicWriteFile(dir.Abs("no/t.txt"), "data", 0644);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("create temp file: open " + dir.path() + "/no/.orvel-", 0),
            0u);
  EXPECT_NE(st.error().message().find(": no such file or directory"), std::string::npos);
}

TEST(ReadFileLimited, BoundsWhatItHolds) {
  TempDir dir;
  dir.Put("f", "12345");
  bool too_big = true;
  EXPECT_EQ(*readFileLimited(dir.Abs("f"), 5, &too_big), "12345");
  EXPECT_FALSE(too_big);
  EXPECT_EQ(*readFileLimited(dir.Abs("f"), 4, &too_big), "");
  EXPECT_TRUE(too_big);
  // A device that never ends stops at the limit instead of filling memory.
  EXPECT_TRUE(readFileLimited("/dev/zero", 1 << 20, &too_big));
  EXPECT_TRUE(too_big);
  // A FIFO without a writer reads empty instead of blocking.
  ASSERT_EQ(::mkfifo(dir.Abs("fifo").c_str(), 0600), 0);
  EXPECT_EQ(*readFileLimited(dir.Abs("fifo"), 10, &too_big), "");
  EXPECT_FALSE(too_big);
  EXPECT_EQ(readFileLimited(dir.Abs("missing"), 10, &too_big).error().message(),
            "open " + dir.Abs("missing") + ": no such file or directory");
}

TEST(MkdirAll, CreatesParentsAndReportsAFileInTheWay) {
  TempDir dir;
  ASSERT_TRUE(mkdirAll(dir.Abs("a/b/c"), 0755));
  ASSERT_TRUE(mkdirAll(dir.Abs("a/b"), 0755));
  EXPECT_EQ(modeOf(dir.Abs("a/b/c")), 0755u);
  dir.Put("file", "x");
  EXPECT_EQ(mkdirAll(dir.Abs("file/sub"), 0755).error().message(),
            "mkdir " + dir.Abs("file") + ": not a directory");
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
}

}  // namespace
}  // namespace orvel::tools
