#include "daemon/instance_name.h"

#include <gtest/gtest.h>

#include "platform/build_target.h"

namespace orvel::daemon {
namespace {

TEST(InstanceLockName, SameLockForEverySpellingOfOnePath) {
  struct Spellings {
    const char* path;
    const char* hash;  // printf %s PATH-lower-cased | sha256sum | cut -c1-16
    std::vector<const char*> same;
    const char* other;
  };
  const Spellings windows{"C:\\Users\\Ann\\.orvel",
                          "22b09c844f4f108e",
                          {"c:/users/ann/.orvel/", "C:\\Users\\\\Ann\\.\\.orvel",
                           "C:\\USERS\\ANN\\.ORVEL", "C:\\Users\\Bob\\..\\Ann\\.orvel"},
                          "C:\\Users\\Bob\\.orvel"};
  const Spellings posix{
      "/home/ann/.orvel",
      "7e199a0c2109b139",
      {"/home/ann/.orvel/", "/home//ann/./.orvel", "/HOME/Ann/.Orvel", "/home/bob/../ann/.orvel"},
      "/home/bob/.orvel"};
  const Spellings& s =
      platform::NativePathStyle() == platform::PathStyle::kWindows ? windows : posix;
  const std::string name = InstanceLockName(s.path);
  EXPECT_EQ(name, "orvel-daemon-" + std::string(s.hash));
  for (const char* spelling : s.same) EXPECT_EQ(InstanceLockName(spelling), name) << spelling;
  EXPECT_NE(InstanceLockName(s.other), name);
}

}  // namespace
}  // namespace orvel::daemon
