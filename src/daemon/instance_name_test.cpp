#include "daemon/instance_name.h"

#include <gtest/gtest.h>

namespace orvel::daemon {
namespace {

TEST(InstanceLockName, SameLockForEverySpellingOfOnePath) {
  const std::string name = InstanceLockName("/home/ann/.orvel");
  // printf %s /home/ann/.orvel | sha256sum | cut -c1-16
  EXPECT_EQ(name, "orvel-daemon-" + std::string("7e199a0c2109b139"));
  for (const char* spelling : {"/home/ann/.orvel/", "/home//ann/./.orvel", "/HOME/Ann/.Orvel",
                               "/home/bob/../ann/.orvel"}) {
    EXPECT_EQ(InstanceLockName(spelling), name) << spelling;
  }
  EXPECT_NE(InstanceLockName("/home/bob/.orvel"), name);
}

}  // namespace
}  // namespace orvel::daemon
