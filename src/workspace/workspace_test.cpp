#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "workspace/blocklist.h"
#include "workspace/path.h"
#include "workspace/workspace.h"

namespace orvel::workspace {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "orvel-ws-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string cwd() { return fs::current_path().string(); }

TEST(ResolvePath, AgainstWorkspace) {
  struct Case {
    std::string workspace, path, want;
  };
  // Either slash; results use "\\"; a rooted path without a drive takes the workspace's.
  const std::string drive = cwd().substr(0, 2);
  const std::vector<Case> windows_cases = {
      {"C:\\proj", "src/main.go", "C:\\proj\\src\\main.go"},
      {"C:/proj", "..\\other\\x", "C:\\other\\x"},
      {"C:\\proj", "D:\\data\\y", "D:\\data\\y"},
      {"C:\\proj", "\\data\\y", "C:\\data\\y"},
      {"C:\\proj", "", "C:\\proj"},
      {"C:\\proj\\", "src\\.\\a\\\\b\\", "C:\\proj\\src\\a\\b"},
      {"C:\\proj", "../../../x", "C:\\x"},
      {"\\\\host\\share\\proj", "a/b", "\\\\host\\share\\proj\\a\\b"},
      {"rel\\ws", "a", cwd() + "\\rel\\ws\\a"},
      {"./rel/../ws", "", cwd() + "\\ws"},
      {"\\top", "a", drive + "\\top\\a"},
  };
  const std::vector<Case> posix_cases = {
      {"/proj", "src/main.go", "/proj/src/main.go"},
      {"/proj", "../other/x", "/other/x"},
      {"/proj", "/data/y", "/data/y"},
      {"/proj", "", "/proj"},
      {"/proj", ".", "/proj"},
      {"/proj", "src/./a//b/", "/proj/src/a/b"},
      {"/proj/", "a", "/proj/a"},
      {"/proj", "../../../x", "/x"},
      {"/proj", "//etc/./passwd", "/etc/passwd"},
      {"/proj", "a\\b", "/proj/a\\b"},  // a backslash is an ordinary character here
      {"rel/ws", "a", cwd() + "/rel/ws/a"},
      {"./rel/../ws", "", cwd() + "/ws"},
  };
  const bool windows = platform::NativePathStyle() == PathStyle::kWindows;
  const auto& cases = windows ? windows_cases : posix_cases;
  for (const auto& c : cases) {
    auto got = ResolvePath(c.workspace, c.path);
    ASSERT_TRUE(got) << c.workspace << " + " << c.path << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.workspace << " + " << c.path;
  }
}

TEST(ResolvePath, EmptyWorkspaceRefusesEveryPath) {
  for (const char* path : {"", ".", "a", "/abs/path"}) {
    auto got = ResolvePath("", path);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().message(), "workspace is not configured");
  }
}

TEST(ResolvePath, RelativeWorkspaceWithoutCurrentDirectory) {
  if (platform::NativePathStyle() == PathStyle::kWindows) {
    GTEST_SKIP() << "Windows does not let a process remove its current directory";
  }
  std::string saved = cwd();
  std::string gone = (fs::temp_directory_path() / "orvel-ws-cwd-XXXXXX").string();
  ASSERT_NE(::mkdtemp(gone.data()), nullptr);
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  ASSERT_EQ(::rmdir(gone.c_str()), 0);
  auto rel = ResolvePath("ws", "a");
  auto abs = ResolvePath("ws", "/a");
  ASSERT_EQ(::chdir(saved.c_str()), 0);
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().message(), "resolve workspace: getwd: no such file or directory");
  ASSERT_TRUE(abs);  // an absolute path never needs the workspace made absolute
  EXPECT_EQ(*abs, "/a");
}

TEST(PathRules, PosixCleanRelDirBase) {
  const auto posix = PathStyle::kPosix;
  struct CleanCase {
    const char *in, *want;
  } clean[] = {{"", "."},       {"/", "/"},        {"//a//b/", "/a/b"},
               {"/../a", "/a"}, {"a/../..", ".."}, {"../../a/./b", "../../a/b"},
               {"a/b/..", "a"}, {"./", "."},       {"a\\..", "a\\.."}};
  for (const auto& c : clean) EXPECT_EQ(CleanPath(c.in, posix), c.want) << c.in;
  EXPECT_TRUE(IsAbsPath("/a", posix));
  EXPECT_FALSE(IsAbsPath("C:\\a", posix));
  EXPECT_EQ(JoinPath("/a", "b\\c", posix), "/a/b\\c");

  struct RelCase {
    const char *base, *target, *want;
  } rel[] = {{"/ws", "/ws/a/b", "a/b"}, {"/ws", "/ws", "."}, {"/ws/x", "/ws/y/z", "../y/z"},
             {"/", "/a", "a"},          {"/ws", "/", ".."},  {"/WS", "/ws/a", "../ws/a"}};
  for (const auto& c : rel) {
    auto got = RelPath(c.base, c.target, posix);
    ASSERT_TRUE(got) << c.base << " " << c.target;
    EXPECT_EQ(*got, c.want) << c.base << " " << c.target;
  }
  EXPECT_FALSE(RelPath("/ws", "a", posix));
  EXPECT_FALSE(RelPath("../a", "b", posix));

  EXPECT_EQ(DirName("/a/b/c.txt", posix), "/a/b");
  EXPECT_EQ(DirName("c.txt", posix), ".");
  EXPECT_EQ(DirName("/c", posix), "/");
  EXPECT_EQ(BaseName("/a/node_modules/", posix), "node_modules");
  EXPECT_EQ(BaseName("/", posix), "/");
  EXPECT_EQ(BaseName("a\\b", posix), "a\\b");
}

// The rules a Windows build runs by; checked on every system.
TEST(PathRules, WindowsCleanRelDirBase) {
  const auto win = PathStyle::kWindows;
  struct CleanCase {
    const char *in, *want;
  } clean[] = {{"", "."},
               {"C:/a//b/", "C:\\a\\b"},
               {"C:\\..\\a", "C:\\a"},
               {"a/../..", ".."},
               {"\\\\host\\share\\x\\..", "\\\\host\\share\\"},
               {"C:x\\.", "C:x"}};
  for (const auto& c : clean) EXPECT_EQ(CleanPath(c.in, win), c.want) << c.in;
  EXPECT_TRUE(IsAbsPath("c:/a", win));
  EXPECT_TRUE(IsAbsPath("\\\\host\\share", win));
  EXPECT_FALSE(IsAbsPath("\\a", win));
  EXPECT_FALSE(IsAbsPath("C:a", win));
  EXPECT_FALSE(IsAbsPath("/a", win));
  for (const char* rooted : {"\\a", "/a", "C:a", "C:\\a", "\\\\host\\share"}) {
    EXPECT_TRUE(IsRootedPath(rooted, win)) << rooted;
  }
  EXPECT_FALSE(IsRootedPath("a\\b", win));
  EXPECT_TRUE(IsRootedPath("/a", PathStyle::kPosix));
  EXPECT_FALSE(IsRootedPath("C:a", PathStyle::kPosix));
  EXPECT_EQ(JoinPath("C:\\a", "b/c", win), "C:\\a\\b\\c");
  EXPECT_EQ(JoinPath("", "", win), "");
  EXPECT_EQ(AbsPathFrom("\\x", "D:\\ws", win), "D:\\x");
  EXPECT_EQ(AbsPathFrom("x/y", "D:\\ws", win), "D:\\ws\\x\\y");
  EXPECT_EQ(AbsPathFrom("C:\\x", "D:\\ws", win), "C:\\x");

  struct RelCase {
    const char *base, *target, *want;
  } rel[] = {{"C:\\ws", "C:/ws/a/b", "a\\b"},
             {"C:\\ws", "c:\\WS", "."},
             {"C:\\Ws\\x", "c:\\ws\\y\\z", "..\\y\\z"},
             {"C:\\", "C:\\a", "a"},
             {"C:\\ws", "C:\\", ".."},
             {"a", "a\\b", "b"},
             {"\\\\h\\s\\ws", "\\\\H\\S\\ws\\a", "a"}};
  for (const auto& c : rel) {
    auto got = RelPath(c.base, c.target, win);
    ASSERT_TRUE(got) << c.base << " " << c.target;
    EXPECT_EQ(*got, c.want) << c.base << " " << c.target;
  }
  for (const auto& [base, target] : {std::pair{"C:\\ws", "D:\\ws\\a"}, std::pair{"C:\\ws", "ws\\a"},
                                     std::pair{"C:\\ws", "\\ws\\a"}, std::pair{"..\\a", "b"}}) {
    auto got = RelPath(base, target, win);
    ASSERT_FALSE(got) << base << " " << target;
    EXPECT_EQ(got.error().message(), fmt::format("can't make {} relative to {}", target, base));
  }

  EXPECT_EQ(DirName("C:\\a\\b/c.txt", win), "C:\\a\\b");
  EXPECT_EQ(DirName("c.txt", win), ".");
  EXPECT_EQ(DirName("C:\\c", win), "C:\\");
  EXPECT_EQ(DirName("C:c", win), "C:.");
  EXPECT_EQ(DirName("\\\\host\\share\\c", win), "\\\\host\\share\\");
  EXPECT_EQ(BaseName("C:\\a\\node_modules\\", win), "node_modules");
  EXPECT_EQ(BaseName("C:/a/b", win), "b");
  EXPECT_EQ(BaseName("C:\\", win), "\\");
  EXPECT_EQ(BaseName("C:x", win), "x");
}

TEST(Blocklist, DefaultPatterns) {
  struct Case {
    const char* command;
    bool blocked;
  } cases[] = {
      {"SHUTDOWN /r /t 0", true},
      {"echo shutdown", true},
      {"rd /s /q C:\\", true},
      {"rd /s /q c:", true},
      {"Remove-Item -Recurse -Force C:\\", true},
      {"rd /s /q C:\\build", false},
      {"format d:", true},
      {"Stop-Computer -Force", true},
      {"restart-computer", true},
      {"rm -rf /", true},
      {"rm -rf /*", true},
      {"rm -rf //", true},
      {"sudo rm -rf --no-preserve-root /", true},
      {"rm -r -f / ; echo done", true},
      {"/bin/rm -fr \"/\"", true},
      {"rm -rf /tmp/build", false},
      {"rm -rf ./build/", false},
      {"rm x; ls /", false},
      {"mkfs.ext4 /dev/sdb1", true},
      {"sudo mkfs -t xfs /dev/sdc", true},
      {"poweroff", true},
      {"systemctl reboot", true},
      {"sudo halt -p", true},
      {"init 0", true},
      {"telinit 6", true},
      {"echo asphalt rebooted", false},
      {"git status && make -j2", false},
      {"ls -la /", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsBlocklisted(c.command, {}), c.blocked) << c.command;
  }
}

TEST(Blocklist, ConfiguredListReplacesDefaults) {
  std::vector<std::string> push = {R"(git\s+push)"};
  EXPECT_TRUE(IsBlocklisted("git push origin", push));
  EXPECT_FALSE(IsBlocklisted("shutdown /s", push));
  // An invalid pattern is skipped and the others still apply.
  std::vector<std::string> with_bad = {"(unclosed", R"(git\s+push)"};
  EXPECT_TRUE(IsBlocklisted("GIT PUSH", with_bad));
  EXPECT_FALSE(IsBlocklisted("(unclosed", with_bad));
  // The command is lower-cased, so an upper-case literal never matches.
  EXPECT_FALSE(IsBlocklisted("Deploy", {"Deploy"}));
}

TEST(SharedWorkspace, SetRefusesBadPathsAndKeepsTheOldValue) {
  TempDir dir;
  std::string file = dir.path() + "/file.txt";
  std::ofstream(file) << "x";
  SharedWorkspace ws("configured/../as-is");
  int calls = 0;
  ws.SetOnChange([&](const std::string&) { ++calls; });
  struct Case {
    std::string path, error;
  } cases[] = {
      {"relative/dir", R"(workspace path must be absolute, got "relative/dir")"},
      {"", R"(workspace path must be absolute, got "")"},
      {dir.path() + "/missing",
       "workspace path does not exist: stat " + dir.path() + "/missing: no such file or directory"},
      {file, "workspace path is not a directory: " + file},
      {dir.path() + std::string("\0/x", 3), "workspace path does not exist: stat " + dir.path() +
                                                std::string("\0/x", 3) + ": invalid argument"},
  };
  for (const auto& c : cases) {
    auto st = ws.Set(c.path);
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().message(), c.error);
  }
  EXPECT_EQ(ws.Get(), "configured/../as-is");
  EXPECT_EQ(calls, 0);
}

TEST(SharedWorkspace, SetStoresCleanedPathAndCallsBackOutsideTheLock) {
  TempDir dir;
  SharedWorkspace ws("initial");
  std::vector<std::string> seen;
  ws.SetOnChange([&](const std::string& path) {
    seen.push_back(path);
    seen.push_back(ws.Get());  // would deadlock if the lock were still held
  });
  ASSERT_TRUE(ws.Set(dir.path() + "/./"));
  EXPECT_EQ(ws.Get(), dir.path());
  EXPECT_EQ(seen, (std::vector<std::string>{dir.path(), dir.path()}));
  auto resolved = ResolvePath(ws.Get(), "a.txt");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, (fs::path(dir.path()) / "a.txt").string());
}

}  // namespace
}  // namespace orvel::workspace
