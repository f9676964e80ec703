#include <gtest/gtest.h>

#include "cli/setup.h"

namespace orvel::cli {
namespace {

TEST(SafeWorkspaceTest, RefusesTheRootAndSystemDirectories) {
  const std::string home = "/home/ann";
  struct Case {
    std::optional<std::string> cwd;
    std::optional<std::string> home;
    std::string want;
  };
  const Case cases[] = {
      {"/home/ann/code", home, "/home/ann/code"},
      {"/home/ann/code/", home, "/home/ann/code/"},  // kept as read
      {"/", home, home},
      {"//", home, home},
      {"/usr/local/bin", home, home},
      {"/etc", home, home},
      {"/var/../etc/", home, home},  // judged cleaned
      {"/lib64", home, home},
      {"/proc/self", home, home},
      {"/srv/data", home, "/srv/data"},
      {"/usrdata", home, "/usrdata"},  // a prefix of a name is not the directory
      {"", home, home},
      {std::nullopt, home, home},
      {"/", std::nullopt, "/"},  // nothing better to offer
      {"/", "", "/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SafeWorkspace(c.cwd, c.home), c.want) << c.cwd.value_or("<none>");
  }
}

}  // namespace
}  // namespace orvel::cli
