#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orvel {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesDescendantsOnly) {
  Context root = Context::Background();
  Context child = root.WithCancel();
  Context grandchild = child.WithCancel();
  Context sibling = root.WithCancel();
  std::atomic<int> fired{0};
  grandchild.OnCancel([&] { ++fired; });
  const auto removed = grandchild.OnCancel([&] { fired += 100; });
  grandchild.RemoveCallback(removed);
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(sibling.Done());
  EXPECT_FALSE(root.Done());
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(grandchild.Err().message(), "context canceled");
  // Derived from a cancelled context: cancelled at once; callbacks run immediately.
  Context late = child.WithCancel();
  EXPECT_TRUE(late.Done());
  late.OnCancel([&] { ++fired; });
  EXPECT_EQ(fired.load(), 2);
}

TEST(Context, DeadlineEndsWaitAndIsInherited) {
  Context root = Context::Background();
  Context timed = root.WithTimeout(50ms);
  Context child = timed.WithTimeout(1h);
  EXPECT_FALSE(child.Done());
  EXPECT_EQ(child.Deadline(), timed.Deadline());
  EXPECT_TRUE(child.WaitFor(10s));
  EXPECT_EQ(child.Err().message(), "context deadline exceeded");
  EXPECT_FALSE(root.Done());
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  Context ctx = Context::Background().WithCancel();
  std::thread t([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  EXPECT_TRUE(ctx.WaitFor(30s));
  t.join();
}

}  // namespace
}  // namespace orvel
