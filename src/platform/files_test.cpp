#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "platform/log_file.h"
#include "platform/test_support.h"

namespace orvel::platform {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

// Sets the umask for one scope; files are created as under a usual login shell.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(ReplaceFile, WritesExactModeWhateverTheUmaskAndReplacesALinkItself) {
  ScopedUmask umask(022);
  TempDir dir;
  dir.Put("t", "old");
  ASSERT_TRUE(ReplaceFile(dir.Abs("t"), "new", 0666));
  EXPECT_EQ(dir.Get("t"), "new");
  EXPECT_EQ(modeOf(dir.Abs("t")), 0666u);  // not 0644
  ASSERT_TRUE(ReplaceFile(dir.Abs("secret"), "", 0600));
  EXPECT_EQ(modeOf(dir.Abs("secret")), 0600u);
  EXPECT_EQ(dir.Get("secret"), "");

  ASSERT_EQ(::symlink("t", dir.Abs("link").c_str()), 0);
  ASSERT_TRUE(ReplaceFile(dir.Abs("link"), "via link", 0644));
  EXPECT_FALSE(fs::is_symlink(dir.Abs("link")));
  EXPECT_EQ(dir.Get("link"), "via link");
  EXPECT_EQ(dir.Get("t"), "new");
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"link", "secret", "t"}));
}

// Fails each step in turn: the error carries the step as its kind, the target keeps its
// content and the temporary file is gone.
TEST(ReplaceFile, AFailingStepNamesItselfAndLeavesTheTarget) {
  for (std::string_view step : {kReplaceCreate, kReplaceChmod, kReplaceWrite, kReplaceSync,
                                kReplaceClose, kReplaceRename}) {
    SCOPED_TRACE(step);
    TempDir dir;
    dir.Put("t", "old");
    auto st = ReplaceFile(dir.Abs("t"), "new", 0644,
                          [&](std::string_view s) { return s == step ? ENOSPC : 0; });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), step);
    EXPECT_EQ(st.error().sys_errno(), ENOSPC);
    const std::string op = step == kReplaceCreate ? "open" : std::string(step);
    EXPECT_EQ(st.error().message().rfind(op + " " + dir.path() + "/.orvel-", 0), 0u)
        << st.error().message();
    EXPECT_EQ(dir.Get("t"), "old");
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"t"});
  }

  TempDir dir;
  fs::create_directory(dir.Abs("d"));
  auto st = ReplaceFile(dir.Abs("d"), "x", 0644);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), kReplaceRename);
  EXPECT_NE(st.error().message().find(" " + dir.Abs("d") + ": is a directory"), std::string::npos);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"d"});
  auto missing = ReplaceFile(dir.Abs("no/t"), "x", 0644);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
}

TEST(ReadLimited, NeverHoldsMoreThanTheLimit) {
  TempDir dir;
  dir.Put("f", "12345");
  auto exact = ReadLimited(dir.Abs("f"), 5);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->data, "12345");
  EXPECT_FALSE(exact->too_big);
  auto over = ReadLimited(dir.Abs("f"), 4);
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->too_big);
  EXPECT_EQ(over->data, "");

  // A device that never ends stops at the limit instead of filling memory.
  auto zero = ReadLimited("/dev/zero", 1 << 20);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->too_big);
  // A regular file with more behind it than stat said when it was opened.
  auto maps = ReadLimited("/proc/self/maps", 100);
  ASSERT_TRUE(maps);
  EXPECT_TRUE(maps->too_big);

  // A FIFO without a writer reads empty instead of blocking.
  ASSERT_EQ(::mkfifo(dir.Abs("fifo").c_str(), 0600), 0);
  auto idle = ReadLimited(dir.Abs("fifo"), 10);
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->data, "");
  // A stream whose size stat cannot tell, growing past the limit, is cut one byte after it.
  int fifo = ::open(dir.Abs("fifo").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(fifo, 0);
  const std::string chunk(40000, 'x');
  ASSERT_EQ(::write(fifo, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
  auto growing = ReadLimited(dir.Abs("fifo"), 30000);
  ::close(fifo);
  ASSERT_TRUE(growing) << growing.error().message();
  EXPECT_TRUE(growing->too_big);

  auto missing = ReadLimited(dir.Abs("missing"), 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + dir.Abs("missing") + ": no such file or directory");
}

TEST(ReadLimited, CanRefuseLinksAndAnythingButRegularFiles) {
  TempDir dir;
  dir.Put("f", "data");
  ASSERT_EQ(::symlink("f", dir.Abs("link").c_str()), 0);
  EXPECT_EQ(ReadLimited(dir.Abs("link"), 10)->data, "data");
  auto link = ReadLimited(dir.Abs("link"), 10, {.follow_links = false});
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().sys_errno(), ELOOP);

  auto folder = ReadLimited(dir.path(), 10, {.regular_only = true});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "open " + dir.path() + ": not a regular file");
  EXPECT_EQ(ReadLimited(dir.Abs("f"), 10, {.follow_links = false, .regular_only = true})->data,
            "data");
}

TEST(Stat, DescribesTheFileOrTheLinkItself) {
  TempDir dir;
  dir.Put("f", "12345");
  ASSERT_EQ(::chmod(dir.Abs("f").c_str(), 0640), 0);
  ASSERT_EQ(::symlink("f", dir.Abs("link").c_str()), 0);
  struct stat raw {};
  ASSERT_EQ(::stat(dir.Abs("f").c_str(), &raw), 0);

  auto file = Stat(dir.Abs("link"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->type, FileType::kRegular);
  EXPECT_EQ(file->size, 5);
  EXPECT_EQ(file->mode, 0640u);
  EXPECT_EQ(file->inode, raw.st_ino);
  EXPECT_EQ(file->dev, raw.st_dev);
  EXPECT_EQ(file->mtime.time_since_epoch(), std::chrono::seconds(raw.st_mtim.tv_sec) +
                                                std::chrono::nanoseconds(raw.st_mtim.tv_nsec));

  auto link = Lstat(dir.Abs("link"));
  ASSERT_TRUE(link);
  EXPECT_EQ(link->type, FileType::kSymlink);
  EXPECT_EQ(link->size, 1);  // the length of "f"
  EXPECT_NE(link->inode, file->inode);
  EXPECT_TRUE(Stat(dir.path())->IsDir());

  EXPECT_EQ(RealPath(dir.Abs("link")).value(), fs::canonical(dir.Abs("f")).string());

  // A NUL byte would cut the path short at the system call: it names no file at all.
  auto nul = Stat(dir.Abs(std::string("f\0/x", 4)));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().sys_errno(), EINVAL);
  auto missing = Lstat(dir.Abs("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_EQ(missing.error().message(),
            "lstat " + dir.Abs("missing") + ": no such file or directory");
}

TEST(ListDir, SortedEntriesTypedWithoutFollowingLinks) {
  TempDir dir;
  dir.Put("b", "x");
  fs::create_directory(dir.Abs("a-dir"));
  ASSERT_EQ(::symlink("a-dir", dir.Abs("c-link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.Abs("d-fifo").c_str(), 0600), 0);
  auto entries = ListDir(dir.path());
  ASSERT_TRUE(entries);
  std::vector<std::pair<std::string, FileType>> got;
  for (const auto& e : *entries) got.emplace_back(e.name, e.type);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, FileType>>{{"a-dir", FileType::kDirectory},
                                                                {"b", FileType::kRegular},
                                                                {"c-link", FileType::kSymlink},
                                                                {"d-fifo", FileType::kOther}}));
  EXPECT_EQ(ListDir(dir.Abs("a-dir"))->size(), 0u);
  EXPECT_EQ(ListDir(dir.Abs("b")).error().message(), "open " + dir.Abs("b") + ": not a directory");
}

TEST(MakeDirs, CreatesParentsUnderTheUmaskAndReportsAFileInTheWay) {
  ScopedUmask umask(022);
  TempDir dir;
  ASSERT_TRUE(MakeDirs(dir.Abs("a/b/c"), 0777));
  ASSERT_TRUE(MakeDirs(dir.Abs("a/b/"), 0700));  // exists: left alone
  EXPECT_EQ(modeOf(dir.Abs("a")), 0755u);
  EXPECT_EQ(modeOf(dir.Abs("a/b/c")), 0755u);
  dir.Put("file", "x");
  EXPECT_EQ(MakeDirs(dir.Abs("file/sub"), 0755).error().message(),
            "mkdir " + dir.Abs("file") + ": not a directory");
}

TEST(Remove, FilesLinksAndEmptyDirectoriesOnly) {
  TempDir dir;
  dir.Put("f", "x");
  fs::create_directories(dir.Abs("full/inner"));
  fs::create_directory(dir.Abs("empty"));
  ASSERT_EQ(::symlink("full", dir.Abs("link").c_str()), 0);
  EXPECT_TRUE(Remove(dir.Abs("f")));
  EXPECT_TRUE(Remove(dir.Abs("empty")));
  EXPECT_TRUE(Remove(dir.Abs("link")));
  EXPECT_TRUE(fs::exists(dir.Abs("full/inner")));  // the link went, not what it points to
  EXPECT_EQ(Remove(dir.Abs("full")).error().message(),
            "remove " + dir.Abs("full") + ": directory not empty");
  EXPECT_TRUE(Remove(dir.Abs("f")).error().IsNotFound());
  EXPECT_EQ(RemoveFile(dir.Abs("full/inner")).error().sys_errno(), EISDIR);
}

TEST(OpenLogger, CreatesDirectoryAndFileWithModesAndAppends) {
  TempDir tmp;
  const std::string log = tmp.Abs("state/daemon.log");
  {
    ScopedUmask umask(0);
    OpenLogger(log, false)->Info("first");
  }
  EXPECT_EQ(modeOf(tmp.Abs("state")), 0755u);
  EXPECT_EQ(modeOf(log), 0644u);
  OpenLogger(log, false)->Error("second", {{"n", 1}});
  const std::string text = tmp.Get("state/daemon.log");
  EXPECT_NE(text.find("\"level\":\"INFO\",\"msg\":\"first\"}\n"), std::string::npos);
  EXPECT_NE(text.find("\"level\":\"ERROR\",\"msg\":\"second\",\"n\":1}\n"), std::string::npos);
  EXPECT_LT(text.find("first"), text.find("second"));

  {
    ScopedUmask umask(022);
    OpenLogger(tmp.Abs("private/daemon.log"), false, {.dir = 0700, .file = 0600})->Info("x");
  }
  EXPECT_EQ(modeOf(tmp.Abs("private")), 0700u);
  EXPECT_EQ(modeOf(tmp.Abs("private/daemon.log")), 0600u);
}

TEST(OpenLogger, LinesFromManyThreadsNeverInterleaveInTheFile) {
  TempDir tmp;
  const std::string log = tmp.Abs("daemon.log");
  {
    auto logger = OpenLogger(log, false);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i)
          logger->Info("tick", {{"payload", std::string(500, 'a' + t)}});
      });
    }
    for (auto& th : threads) th.join();
  }
  std::ifstream in(log);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    auto members = json::ScanObject(line);
    ASSERT_TRUE(members && members->size() == 4u) << line.substr(0, 120);
    const std::string_view payload = (*members)[3].raw;
    ASSERT_EQ(payload.size(), 502u) << line.substr(0, 120);
    EXPECT_EQ(payload.find_first_not_of(payload[1], 1), 501u) << line.substr(0, 120);
  }
  EXPECT_EQ(lines, 1600);
}

TEST(OpenLogger, UnopenableFileStillLogsToOtherOutputs) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  OpenLogger("/proc/forbidden/daemon.log", false)->Info("dropped");  // no output: no crash
  DescriptorLogger({fds[1]})->Info("kept");
  char buf[256] = {};
  ASSERT_GT(::read(fds[0], buf, sizeof buf - 1), 0);
  EXPECT_NE(std::string(buf).find("\"msg\":\"kept\""), std::string::npos);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace orvel::platform
