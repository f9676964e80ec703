#include "platform/process_alive.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvel::platform {
namespace {

TEST(IsProcessRunning, TellsLiveFromGoneProcesses) {
  EXPECT_FALSE(IsProcessRunning(0));
  EXPECT_FALSE(IsProcessRunning(-1));
  EXPECT_TRUE(IsProcessRunning(getpid()));
  // Process 1 belongs to another user in most setups: EPERM still means it exists.
  EXPECT_TRUE(IsProcessRunning(1));

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_FALSE(IsProcessRunning(child));
}

}  // namespace
}  // namespace orvel::platform
