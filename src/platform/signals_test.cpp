#include "platform/signals.h"

#include <sys/wait.h>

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
  // The test may have been started with some of these ignored; that must come back too.
  struct sigaction before[3]{};
  const int stops[] = {SIGINT, SIGTERM, SIGHUP};
  for (int i = 0; i < 3; ++i) ::sigaction(stops[i], nullptr, &before[i]);
  {
    auto signals = StopSignals::Start([&](std::string_view name) {
      std::lock_guard lock(mu);
      got.emplace_back(name);
      cv.notify_all();
    });
    ASSERT_TRUE(signals.has_value()) << signals.error().message();
    EXPECT_FALSE(StopSignals::Start([](std::string_view) {}).has_value());

    for (int sig : stops) ::kill(::getpid(), sig);
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return got.size() == 3; }));
  }
  // Delivery order between different signals is up to the kernel.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"hangup", "interrupt", "terminated"}));

  for (int i = 0; i < 3; ++i) {
    struct sigaction now {};
    ::sigaction(stops[i], nullptr, &now);
    EXPECT_EQ(now.sa_handler, before[i].sa_handler) << "signal " << stops[i];
  }
  // A second watcher can start once the first is gone.
  EXPECT_TRUE(StopSignals::Start([](std::string_view) {}).has_value());
}

TEST(RestoreChildExitSignal, ExitStatusesReadableAgainAfterAnIgnoringParent) {
  // In a child of the test: inherit "ignored", restore, then collect a grandchild's status.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGCHLD, SIG_IGN);
    RestoreChildExitSignal();
    const pid_t grandchild = ::fork();
    if (grandchild == 0) ::_exit(3);
    int status = 0;
    const bool reaped = ::waitpid(grandchild, &status, 0) == grandchild;
    ::_exit(reaped && WIFEXITED(status) ? WEXITSTATUS(status) : 100);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

}  // namespace
}  // namespace orvel::platform
