#include "platform/lock_holder.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/single_instance.h"
#include "platform/test_support.h"

namespace orvel::platform {
namespace {

TEST(LockHolderTest, NamesTheHolderOnlyWhileTheLockIsHeld) {
  testing::TempDir dir;
  const std::string path = dir.Abs("orvel-daemon-0123456789abcdef");
  EXPECT_EQ(LockHolder(path), std::nullopt);  // no file yet

  auto other = AcquireInstanceLock(dir.path(), "orvel-daemon-fedcba9876543210");
  ASSERT_TRUE(other.has_value());
  {
    auto lock = AcquireInstanceLock(dir.path(), "orvel-daemon-0123456789abcdef");
    ASSERT_TRUE(lock.has_value()) << lock.error().message();
    EXPECT_EQ(LockHolder(path), ::getpid());
  }
  EXPECT_EQ(LockHolder(path), std::nullopt);  // the file stays, the lock went
}

TEST(LockHolderTest, StopSignalsEndAProcessAndFailOnceItIsGone) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ASSERT_TRUE(SendStopSignal(child, StopSignal::kTerminate).has_value());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_FALSE(SendStopSignal(child, StopSignal::kKill).has_value());
}

}  // namespace
}  // namespace orvel::platform
