#include "relayserver/db_thread.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace orvel::relayserver {
namespace {

TEST(DbThreadTest, RunsJobsInOrderOffTheCallerAndFinishesTheQueueOnStop) {
  DbThread db;
  std::mutex mu;
  std::vector<int> ran;
  bool off_caller = true;
  const auto caller = std::this_thread::get_id();
  std::promise<void> release;
  auto gate = release.get_future().share();
  db.Post([gate] { gate.wait(); });  // holds the queue until everything below is posted
  for (int i = 0; i < 100; ++i) {
    db.Post([&, i] {
      std::lock_guard lock(mu);
      ran.push_back(i);
      off_caller = off_caller && std::this_thread::get_id() != caller;
    });
  }
  release.set_value();
  db.Stop();  // nothing queued is dropped
  std::vector<int> want(100);
  for (int i = 0; i < 100; ++i) want[i] = i;
  EXPECT_EQ(ran, want);
  EXPECT_TRUE(off_caller);

  // Once stopped, a job still runs: on the caller's thread.
  bool late = false;
  db.Post([&] { late = std::this_thread::get_id() == caller; });
  EXPECT_TRUE(late);
}

}  // namespace
}  // namespace orvel::relayserver
