#include "capabilities/capabilities.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

namespace orvel::capabilities {
namespace {

namespace fs = std::filesystem;

// A temp dir that becomes the whole PATH while the fixture lives.
class FakePath : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvel-caps-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    if (const char* p = std::getenv("PATH")) saved_path_ = p;
    ::setenv("PATH", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  void Script(const std::string& name, const std::string& body) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  void Link(const std::string& name, const std::string& target) {
    fs::create_symlink(target, dir_ + "/" + name);
  }
  std::string dir_;
  std::string saved_path_;
};

using Caps = std::vector<std::string>;

TEST_F(FakePath, DiscoverListsWhatIsOnPathInFixedOrder) {
  EXPECT_EQ(Discover(), (Caps{"files", "code-edit", "tunnel", "skills"}));

  Link("sh", "/bin/sh");
  EXPECT_EQ(Discover(), (Caps{"files", "code-edit", "tunnel", "skills", "shell"}));

  Script("jupyter", "exit 1");  // only presence counts, not what it does
  Script("rg", "exit 0");
  EXPECT_EQ(Discover(),
            (Caps{"files", "code-edit", "tunnel", "skills", "shell", "grep:native", "kernel"}));

  Script("google-chrome", "exit 0");
  Script("nvidia-smi", "exit 0");
  EXPECT_EQ(Discover(), (Caps{"files", "code-edit", "tunnel", "skills", "shell", "grep:native",
                              "screenshot", "gpu", "kernel"}));
}

TEST_F(FakePath, FailingGpuProbeMeansNoGpu) {
  Script("nvidia-smi", "exit 9");
  EXPECT_THAT(Discover(), ::testing::Not(::testing::Contains("gpu")));
  // Present but not executable: cannot start.
  Script("nvidia-smi", "exit 0");
  ::chmod((dir_ + "/nvidia-smi").c_str(), 0644);
  EXPECT_THAT(Discover(), ::testing::Not(::testing::Contains("gpu")));
}

TEST_F(FakePath, HangingGpuProbeIsKilledWithItsChildren) {
  const std::string pid_file = dir_ + "/sleeper.pid";
  Script("nvidia-smi", "/bin/sleep 60 &\necho $! > " + pid_file + "\nwait");
  EXPECT_THAT(Discover(), ::testing::Not(::testing::Contains("gpu")));

  pid_t sleeper = 0;
  std::ifstream(pid_file) >> sleeper;
  ASSERT_GT(sleeper, 0);
  // The grandchild was killed with the group (it is a zombie of init at most, never alive for
  // long): give the kernel a moment to reap it through init.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
    std::string line;
    gone = !std::getline(stat, line) || line.find(") Z") != std::string::npos;
    if (!gone) ::usleep(10000);
  }
  EXPECT_TRUE(gone);
}

TEST_F(FakePath, DetectRemoteTrimsOutputAndSkipsGitForEmptyPath) {
  const std::string marker = dir_ + "/ran";
  Script("git", ": > " + marker + "\nprintf '  https://example.com/r.git \\n\\n'");
  EXPECT_EQ(DetectRemote(""), "");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(DetectRemote("/somewhere"), "https://example.com/r.git");
  EXPECT_TRUE(fs::exists(marker));

  Script("git", "echo https://example.com/r.git; exit 2");
  EXPECT_EQ(DetectRemote("/somewhere"), "");
  fs::remove(dir_ + "/git");
  EXPECT_EQ(DetectRemote("/somewhere"), "");  // git missing
}

TEST_F(FakePath, DetectRemoteEndsAHangingGitWithItsContext) {
  Script("git", "sleep 600");
  Context ctx = Context::Background().WithCancel();
  auto result = std::async(std::launch::async, [&] { return DetectRemote("/somewhere", ctx); });
  ctx.Cancel();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "git outlived the cancelled context";
  EXPECT_EQ(result.get(), "");
}

class RealGit : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvel-git-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Git(const std::string& args) {
    ASSERT_EQ(std::system(("git -C " + dir_ + " " + args + " >/dev/null 2>&1").c_str()), 0);
  }
  std::string dir_;
};

TEST_F(RealGit, OriginOnlyOrNothing) {
  EXPECT_EQ(DetectRemote(dir_), "");  // not a repository
  Git("init -q");
  EXPECT_EQ(DetectRemote(dir_), "");  // no remotes
  Git("remote add upstream https://example.com/up.git");
  EXPECT_EQ(DetectRemote(dir_), "");  // a remote, but not origin
  Git("remote add origin git@example.com:team/repo.git");
  EXPECT_EQ(DetectRemote(dir_), "git@example.com:team/repo.git");
  fs::create_directory(dir_ + "/sub");
  EXPECT_EQ(DetectRemote(dir_ + "/sub"), "git@example.com:team/repo.git");
  EXPECT_EQ(DetectRemote(dir_ + "/missing"), "");
}

// A repository whose config is a FIFO blocks git in its open: the probe's time limit ends it.
TEST_F(RealGit, AStuckGitIsEndedAtTheTimeLimit) {
  Git("init -q");
  fs::remove(dir_ + "/.git/config");
  ASSERT_EQ(::mkfifo((dir_ + "/.git/config").c_str(), 0644), 0);
  auto result = std::async(std::launch::async, [&] { return DetectRemote(dir_); });
  const bool ended = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "git is still waiting for the FIFO";
  if (!ended) {
    // Let git read an empty config so that the test can end.
    const int fd = ::open((dir_ + "/.git/config").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  EXPECT_EQ(result.get(), "");
}

TEST(LoginShell, AbsoluteExecutableStartedAsLoginShell) {
  const ShellCommand cmd = LoginShellArgs();
  ASSERT_FALSE(cmd.program.empty());
  EXPECT_EQ(cmd.program[0], '/');
  EXPECT_EQ(::access(cmd.program.c_str(), X_OK), 0);
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"-l"}));
}

}  // namespace
}  // namespace orvel::capabilities
