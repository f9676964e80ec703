#include "core/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace orvel {
namespace {

using namespace std::chrono_literals;

// A latch the test opens by hand; tasks block on it to hold pool threads busy.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Polls until pred holds; the bound only keeps a broken build from hanging the suite.
template <class Pred>
bool eventually(Pred pred) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Executor, PoolStaysWithinItsBoundAndRunsEveryTask) {
  Executor executor({.max_threads = 3, .idle_timeout = 30s});
  Gate gate;
  std::atomic<int> in_flight{0}, peak{0}, done{0};
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(executor.Post([&] {
      int now = ++in_flight;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      gate.Wait();
      --in_flight;
      ++done;
    }));
  }
  ASSERT_TRUE(eventually([&] { return in_flight.load() == 3; }));
  auto stats = executor.GetStats();
  EXPECT_EQ(stats.pool_threads, 3u);
  EXPECT_EQ(stats.queued, 7u);
  gate.Open();
  executor.WaitIdle();
  EXPECT_EQ(done.load(), 10);
  EXPECT_EQ(peak.load(), 3);
  EXPECT_EQ(executor.GetStats().pool_threads, 3u);  // kept while not idle for long
}

TEST(Executor, IdleThreadsExitAndTheNextPostStartsOneAgain) {
  Executor executor({.max_threads = 4, .idle_timeout = 20ms});
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(executor.Post([&] { ++done; }));
  executor.WaitIdle();
  ASSERT_TRUE(eventually([&] { return executor.GetStats().pool_threads == 0; }));
  ASSERT_TRUE(executor.Post([&] { ++done; }));
  executor.WaitIdle();
  EXPECT_EQ(done.load(), 5);
}

TEST(Executor, RefusesWorkItCannotRun) {
  {
    Executor executor;
    executor.Shutdown();
    auto posted = executor.Post([] { ADD_FAILURE() << "ran after shutdown"; });
    ASSERT_FALSE(posted);
    EXPECT_EQ(posted.error().message(), "executor stopped");
    auto started = executor.StartThread([] { ADD_FAILURE() << "ran after shutdown"; });
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "executor stopped");
  }
  {
    // No pool thread can ever start: the task must be refused, not run on the caller.
    Executor executor({.max_threads = 0});
    const auto caller = std::this_thread::get_id();
    bool ran_here = false;
    auto posted = executor.Post([&] { ran_here = std::this_thread::get_id() == caller; });
    ASSERT_FALSE(posted);
    EXPECT_EQ(posted.error().message(), "start thread: pool limit is 0");
    EXPECT_FALSE(ran_here);
  }
}

TEST(Executor, ShutdownRunsQueuedTasksBeforeReturning) {
  Executor executor({.max_threads = 1});
  Gate gate;
  std::atomic<int> done{0};
  ASSERT_TRUE(executor.Post([&] { gate.Wait(); }));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(executor.Post([&] { ++done; }));
  std::thread stopper([&] { executor.Shutdown(); });
  // Once Post is refused the executor is stopping; only then let the queue move.
  ASSERT_TRUE(eventually([&] { return !executor.Post([] {}); }));
  gate.Open();
  stopper.join();
  EXPECT_EQ(done.load(), 5);
  EXPECT_EQ(executor.GetStats().pool_threads, 0u);
}

TEST(Executor, DedicatedThreadsAreBoundedAndJoinedByShutdown) {
  Executor executor({.max_threads = 1, .max_dedicated = 2});
  Gate gate;
  std::atomic<int> finished{0};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(executor.StartThread([&] {
      gate.Wait();
      ++finished;
    }));
  }
  auto third = executor.StartThread([] {});
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "too many threads (2)");
  // Dedicated threads do not take pool slots.
  std::atomic<bool> pooled{false};
  ASSERT_TRUE(executor.Post([&] { pooled = true; }));
  executor.WaitIdle();
  EXPECT_TRUE(pooled.load());

  gate.Open();
  ASSERT_TRUE(eventually([&] { return executor.GetStats().dedicated == 0; }));
  ASSERT_TRUE(executor.StartThread([&] { ++finished; }));  // a slot came free
  executor.Shutdown();
  EXPECT_EQ(finished.load(), 3);
}

TEST(SerialQueue, RunsTasksOneAtATimeInPostedOrder) {
  Executor executor({.max_threads = 4});
  std::vector<int> order;  // written only by the queue's tasks, one at a time
  std::atomic<int> in_flight{0};
  std::atomic<bool> overlapped{false};
  {
    SerialQueue queue(executor);
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(queue.Post([&, i] {
        if (++in_flight > 1) overlapped = true;
        order.push_back(i);
        if (i % 50 == 0) std::this_thread::sleep_for(1ms);  // let later posts pile up
        --in_flight;
      }));
    }
  }  // the destructor waits for the queue to drain
  EXPECT_FALSE(overlapped.load());
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(order[i], i);
}

TEST(SerialQueue, FailsWhenItsExecutorIsStoppedAndStaysUsable) {
  Executor executor({.max_threads = 0});
  SerialQueue queue(executor);
  auto posted = queue.Post([] { ADD_FAILURE() << "ran without a thread"; });
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().message(), "start thread: pool limit is 0");
  // The failed post left the queue idle: a second post tries again rather than queueing
  // behind a drain that will never come.
  EXPECT_FALSE(queue.Post([] {}));
}  // and the destructor does not wait for that drain either

TEST(Executor, ManyProducersKeepTheirOrderOnSerialQueues) {
  constexpr int kProducers = 8;
  constexpr int kTasks = 512;  // a multiple of kProducers
  Executor executor({.max_threads = 6, .idle_timeout = 5ms});
  std::atomic<int> pooled{0};
  {
    std::vector<std::unique_ptr<SerialQueue>> queues;
    for (int p = 0; p < kProducers; ++p) {
      queues.push_back(std::make_unique<SerialQueue>(executor));
    }
    // Every producer posts to the pool and to each queue, so queues see interleaved producers
    // and each producer's own order must survive.
    std::vector<std::vector<std::vector<int>>> per_queue(kProducers,
                                                         std::vector<std::vector<int>>(kProducers));
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kTasks; ++i) {
          ASSERT_TRUE(executor.Post([&] { ++pooled; }));
          const int q = i % kProducers;
          ASSERT_TRUE(queues[q]->Post([&per_queue, q, p, i] { per_queue[q][p].push_back(i); }));
        }
      });
    }
    for (auto& t : producers) t.join();
    queues.clear();  // waits for every queue to drain
    executor.WaitIdle();
    for (int q = 0; q < kProducers; ++q) {
      for (int p = 0; p < kProducers; ++p) {
        const auto& got = per_queue[q][p];
        ASSERT_EQ(got.size(), static_cast<std::size_t>(kTasks / kProducers));
        for (std::size_t k = 0; k < got.size(); ++k) {
          ASSERT_EQ(got[k], static_cast<int>(k) * kProducers + q) << "queue " << q;
        }
      }
    }
  }
  EXPECT_EQ(pooled.load(), kProducers * kTasks);
  EXPECT_LE(executor.GetStats().pool_threads, 6u);
}

}  // namespace
}  // namespace orvel
