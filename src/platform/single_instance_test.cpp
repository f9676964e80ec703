#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

extern char** environ;

namespace orvel::platform {
namespace {

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvel-lock-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/state";  // created by the first Acquire
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_, dir_;
};

TEST_F(SingleInstanceTest, SecondHolderIsRefusedUntilTheFirstReleases) {
  auto first = AcquireInstanceLock(dir_, "orvel-daemon-0123456789abcdef");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(std::filesystem::status(dir_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0700));

  auto second = AcquireInstanceLock(dir_, "orvel-daemon-0123456789abcdef");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), kAlreadyRunning);

  // Another name is another lock.
  EXPECT_TRUE(AcquireInstanceLock(dir_, "orvel-daemon-fedcba9876543210").has_value());

  first->reset();
  EXPECT_TRUE(AcquireInstanceLock(dir_, "orvel-daemon-0123456789abcdef").has_value());
}

TEST_F(SingleInstanceTest, DeadHolderReleasesAndChildrenDoNotInherit) {
  // A holder killed without cleaning up leaves the lock free.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    auto lock = AcquireInstanceLock(dir_, "x");
    char c = lock ? '1' : '0';
    (void)::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  EXPECT_FALSE(AcquireInstanceLock(dir_, "x").has_value());
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);

  // A program started while we hold the lock must not keep it after we let go.
  auto lock = AcquireInstanceLock(dir_, "x");
  ASSERT_TRUE(lock.has_value());
  pid_t child;
  char arg0[] = "sleep", arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(::posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  lock->reset();
  EXPECT_TRUE(AcquireInstanceLock(dir_, "x").has_value());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST_F(SingleInstanceTest, UnusableDirectoryIsAnError) {
  const std::string file = root_ + "/file";
  ASSERT_TRUE(AcquireInstanceLock(root_, "file").has_value());  // creates a plain file
  auto r = AcquireInstanceLock(file, "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().kind(), kAlreadyRunning);
  EXPECT_NE(r.error().message().find(file), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace orvel::platform
