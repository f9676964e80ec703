#include "core/result.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/clock.h"

namespace orvel {
namespace {

Result<int> Parse(bool ok) {
  if (!ok) return Failf("bad value {}", 7);
  return 3;
}

TEST(Result, WrapAddsContextAndKeepsCause) {
  Error base = PathError("open", "/x/remote.json", ENOENT);
  EXPECT_EQ(base.message(), "open /x/remote.json: no such file or directory");
  Error wrapped = Wrap("read config", std::move(base).WithKind("missing"));
  EXPECT_EQ(wrapped.message(), "read config: open /x/remote.json: no such file or directory");
  EXPECT_TRUE(wrapped.IsNotFound());
  EXPECT_EQ(wrapped.kind(), "missing");
  EXPECT_EQ(*Parse(true), 3);
  EXPECT_EQ(Parse(false).error().message(), "bad value 7");
}

TEST(Clock, FormatsDurationsShort) {
  using namespace std::chrono;
  EXPECT_EQ(FormatDuration(seconds(1)), "1s");
  EXPECT_EQ(FormatDuration(seconds(32)), "32s");
  EXPECT_EQ(FormatDuration(seconds(60)), "1m0s");
  EXPECT_EQ(FormatDuration(seconds(70)), "1m10s");
  EXPECT_EQ(FormatDuration(hours(2) + seconds(5)), "2h0m5s");
  EXPECT_EQ(FormatDuration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(FormatDuration(milliseconds(250)), "250ms");
  EXPECT_EQ(FormatDuration(nanoseconds(0)), "0s");
}

TEST(Clock, FormatsRFC3339InLocalTime) {
  using namespace std::chrono;
  setenv("TZ", "UTC", 1);
  tzset();
  const SystemTime t = SystemTime(seconds(1700000000)) + nanoseconds(120000000);
  EXPECT_EQ(FormatRfc3339(t), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatRfc3339(t, true), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(FormatRfc3339(SystemTime(seconds(1700000000)), true), "2023-11-14T22:13:20Z");
  // Zones in the POSIX form, which every C library reads (Windows' has no zone database).
  setenv("TZ", "NST3:30", 1);
  tzset();
  EXPECT_EQ(FormatRfc3339(t + nanoseconds(1), true), "2023-11-14T18:43:20.120000001-03:30");
  setenv("TZ", "IST-5:30", 1);
  tzset();
  EXPECT_EQ(FormatRfc3339(t), "2023-11-15T03:43:20+05:30");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace orvel
