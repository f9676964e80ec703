#include "platform/log_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/test_support.h"

namespace orvel::platform {
namespace {

using testing::TempDir;

// A sink rotated at 100 bytes gets 30-byte lines: three fit in a file, the fourth starts a new
// one, and only the file before the current one is kept.
TEST(OpenLogFile, RotatesBySizeKeepingOnePreviousFile) {
  TempDir tmp;
  const std::string path = tmp.Abs("daemon.log");
  tmp.Put("daemon.log", fmt::format("{:<29}\n", "from an earlier run"));
  {
    const mode_t old = ::umask(022);
    auto sink = OpenLogFile(path, 0600, 100);
    ::umask(old);
    ASSERT_TRUE(sink.has_value()) << sink.error().message();
    for (int i = 0; i < 10; ++i) (*sink)->Write(fmt::format("{:<29}\n", fmt::format("line {}", i)));
  }
  auto lines = [](int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += fmt::format("{:<29}\n", fmt::format("line {}", i));
    return out;
  };
  EXPECT_EQ(tmp.Get("daemon.log.1"), lines(5, 7));
  EXPECT_EQ(tmp.Get("daemon.log"), lines(8, 9));
  EXPECT_EQ(tmp.Names(), (std::vector<std::string>{"daemon.log", "daemon.log.1"}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the new file is made like the first
}

// Without a size, the file only grows; a line longer than the size is still written whole.
TEST(OpenLogFile, LongLineAndNoSizeNeverRotate) {
  TempDir tmp;
  const std::string long_line = std::string(300, 'x') + "\n";
  for (std::uint64_t rotate_at : {std::uint64_t{0}, std::uint64_t{100}}) {
    const std::string path = tmp.Abs(fmt::format("log-{}", rotate_at));
    auto sink = OpenLogFile(path, 0600, rotate_at);
    ASSERT_TRUE(sink.has_value());
    (*sink)->Write(long_line);
    if (rotate_at == 0) (*sink)->Write(long_line);
    EXPECT_EQ(tmp.Get(fmt::format("log-{}", rotate_at)),
              rotate_at == 0 ? long_line + long_line : long_line);
  }
  EXPECT_EQ(tmp.Names(), (std::vector<std::string>{"log-0", "log-100"}));
}

}  // namespace
}  // namespace orvel::platform
