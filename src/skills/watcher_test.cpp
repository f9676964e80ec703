#include "skills/watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/build_target.h"
#include "skills/manager.h"
#include "skills/test_support.h"

namespace orvel::skills {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::PutSkill;
using testing::TempDir;
using testing::WaitUntil;

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class WatcherTest : public ::testing::Test {
 protected:
  std::unique_ptr<Watcher> Make(std::chrono::milliseconds debounce,
                                std::chrono::milliseconds period = 5min) {
    auto w = Watcher::New({.on_change = [this] { ++calls_; },
                           .executor = &executor_,
                           .debounce = debounce,
                           .period = period});
    EXPECT_TRUE(w) << w.error().message();
    return w ? std::move(*w) : nullptr;
  }

  TempDir tmp_;
  std::atomic<int> calls_{0};
  Executor executor_;
};

TEST_F(WatcherTest, ABurstOfChangesGivesOneCallAfterItSettles) {
  tmp_.Mkdir("root");
  // Wider than the daemon's 200 ms, so that a busy machine pausing this thread between two
  // changes of the burst cannot split it.
  auto w = Make(/*debounce=*/1s);
  w->SetPaths({tmp_.Abs("root"), tmp_.Abs("missing/skills"), ""});
  ASSERT_TRUE(w->Start());
  EXPECT_EQ(w->Paths(), (std::vector<std::string>{tmp_.Abs("root")}));

  const auto start = std::chrono::steady_clock::now();
  PutSkill(tmp_, "root/new", "new");
  fs::rename(tmp_.Abs("root/new"), tmp_.Abs("root/renamed"));
  fs::permissions(tmp_.Abs("root/renamed"), fs::perms::owner_all);
  ASSERT_TRUE(WaitUntil([&] { return calls_ > 0; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  // A change deep inside a skill folder is not watched: no second call comes.
  tmp_.Put("root/renamed/deep.md", "x");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(calls_, 1);
}

TEST_F(WatcherTest, CallsAtItsPeriodWithoutChanges) {
  auto w = Make(/*debounce=*/200ms, /*period=*/50ms);
  ASSERT_TRUE(w->Start());
  EXPECT_TRUE(WaitUntil([&] { return calls_ >= 3; }));
}

TEST_F(WatcherTest, StopWaitsForTheCallInProgress) {
  tmp_.Mkdir("root");
  std::atomic<bool> entered{false}, release{false}, finished{false};
  auto w = Watcher::New({.on_change =
                             [&] {
                               entered = true;
                               while (!release) std::this_thread::sleep_for(1ms);
                               finished = true;
                             },
                         .executor = &executor_,
                         .debounce = 10ms});
  ASSERT_TRUE(w);
  (*w)->SetPaths({tmp_.Abs("root")});
  ASSERT_TRUE((*w)->Start());
  tmp_.Mkdir("root/x");
  ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    (*w)->Stop();
    stopped = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(stopped);
  release = true;
  stopper.join();
  EXPECT_TRUE(finished);
  (*w)->Stop();  // a second stop is harmless
}

// The manager's watcher on real folders: a home and two projects.
class ManagerWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.Mkdir("home/.orvel/skills");
    tmp_.Mkdir("home/.claude");
    tmp_.Mkdir("p1/.git");
    tmp_.Mkdir("p1/.claude/skills");
    tmp_.Mkdir("p2/.git");
    tmp_.Mkdir("p2/.cursor/skills");
    manager_ = Manager::New({.executor = &executor_, .home = tmp_.Abs("home")});
    manager_->SetWorkspace(tmp_.Abs("p1"));
    manager_->StartWatcher();
  }

  bool Watched(const std::string& rel) { return contains(manager_->WatchedPaths(), tmp_.Abs(rel)); }

  TempDir tmp_;
  Executor executor_;
  std::shared_ptr<Manager> manager_;
};

TEST_F(ManagerWatchTest, WatchesRootsAndTheirParentsAndFollowsTheWorkspace) {
  EXPECT_TRUE(Watched("home/.orvel/skills"));
  EXPECT_TRUE(Watched("home/.orvel"));
  EXPECT_TRUE(Watched("home/.claude"));
  EXPECT_FALSE(Watched("home/.claude/skills"));  // not there yet
  EXPECT_FALSE(Watched("home/.codex"));          // neither is its parent
  EXPECT_TRUE(Watched("p1/.claude/skills"));
  EXPECT_FALSE(Watched("p2/.cursor/skills"));

  // A root created later is seen in its parent and watched from then on.
  tmp_.Mkdir("home/.claude/skills");
  EXPECT_TRUE(WaitUntil([&] { return Watched("home/.claude/skills"); }));

  manager_->SetWorkspace(tmp_.Abs("p2"));
  EXPECT_FALSE(Watched("p1/.claude/skills"));
  EXPECT_FALSE(Watched("p1/.claude"));
  EXPECT_TRUE(Watched("p2/.cursor/skills"));
  EXPECT_TRUE(Watched("p2/.cursor"));

  manager_->Close();
  EXPECT_TRUE(manager_->WatchedPaths().empty());
}

TEST_F(ManagerWatchTest, ARemovedRootLeavesTheSetAndComesBack) {
  if (platform::TargetOs() == "windows") {
    // The Windows build is tested under wine, which never reports the removal of a folder
    // that is being watched.
    GTEST_SKIP() << "wine does not report the removal of a watched folder";
  }
  EXPECT_TRUE(Watched("home/.orvel/skills"));
  fs::remove_all(tmp_.Abs("home/.orvel/skills"));
  EXPECT_TRUE(WaitUntil([&] { return !Watched("home/.orvel/skills"); }));
  tmp_.Mkdir("home/.orvel/skills");
  EXPECT_TRUE(WaitUntil([&] { return Watched("home/.orvel/skills"); }));

  manager_->Close();
  EXPECT_TRUE(manager_->WatchedPaths().empty());
}

}  // namespace
}  // namespace orvel::skills
