#include "platform/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <vector>

namespace orvel::platform {
namespace {

// Each stream in turn on a pseudo-terminal while the other two are on /dev/null: exactly that
// one is a terminal. The results are checked after the real streams are back, so that the
// test's own output is not lost.
TEST(IsTerminal, AsksTheStreamItNames) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int null = open("/dev/null", O_RDWR);
  ASSERT_GE(null, 0);
  const int saved[3] = {dup(0), dup(1), dup(2)};
  const StandardStream streams[3] = {StandardStream::kInput, StandardStream::kOutput,
                                     StandardStream::kError};

  std::vector<std::vector<bool>> seen;  // [stream on the terminal][stream asked]
  for (int on = 0; on < 3; ++on) {
    for (int fd = 0; fd < 3; ++fd) dup2(fd == on ? slave : null, fd);
    std::vector<bool>& row = seen.emplace_back();
    for (StandardStream asked : streams) row.push_back(IsTerminal(asked));
  }
  for (int fd = 0; fd < 3; ++fd) dup2(saved[fd], fd);
  for (int fd : saved) close(fd);
  close(null);
  close(slave);
  close(master);
  for (int on = 0; on < 3; ++on) {
    for (int asked = 0; asked < 3; ++asked) {
      EXPECT_EQ(seen[on][asked], on == asked) << "on " << on << ", asked " << asked;
    }
  }
}

}  // namespace
}  // namespace orvel::platform
