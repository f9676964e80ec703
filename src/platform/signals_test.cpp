#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace orvel::platform {
namespace {

TEST(StopSignals, DeliversNamesAndRestoresHandlers) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  {
    auto signals = StopSignals::Start([&](std::string_view name) {
      std::lock_guard lock(mu);
      got.emplace_back(name);
      cv.notify_all();
    });
    ASSERT_TRUE(signals.has_value()) << signals.error().message();
    EXPECT_FALSE(StopSignals::Start([](std::string_view) {}).has_value());

    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::kill(::getpid(), sig);
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return got.size() == 3; }));
  }
  // Delivery order between different signals is up to the kernel.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"hangup", "interrupt", "terminated"}));

  struct sigaction now {};
  ::sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  // A second watcher can start once the first is gone.
  EXPECT_TRUE(StopSignals::Start([](std::string_view) {}).has_value());
}

}  // namespace
}  // namespace orvel::platform
