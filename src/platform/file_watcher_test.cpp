#include "platform/file_watcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/test_support.h"

namespace orvel::platform {
namespace {

namespace fs = std::filesystem;
using Kind = FileEvent::Kind;
using testing::TempDir;

std::string kindName(Kind k) {
  switch (k) {
    case Kind::kCreated:
      return "created";
    case Kind::kModified:
      return "modified";
    case Kind::kRemoved:
      return "removed";
    case Kind::kRenamed:
      return "renamed";
    case Kind::kOverflow:
      return "overflow";
    case Kind::kAttributes:
      return "attributes";
  }
  return "?";
}

// Events as "kind path[<-old_path]" with paths relative to the temporary directory, so the
// expectations read like the file system operations that caused them.
class FileWatcherTest : public ::testing::Test {
 protected:
  void Start(bool recursive, const std::string& watched = "w") {
    dir_.Mkdir(watched);
    auto watcher = FileWatcher::Start([this](const FileEvent& e) {
      std::unique_lock lock(mu_);
      const std::string slash = e.is_dir ? "/" : "";
      std::string line = kindName(e.kind) + " " + relative(e.path) + slash;
      if (!e.old_path.empty()) line += "<-" + relative(e.old_path) + slash;
      events_.push_back(line);
      cv_.notify_all();
      cv_.wait(lock, [&] { return !blocked_; });
    });
    ASSERT_TRUE(watcher.has_value()) << watcher.error().message();
    watcher_ = std::move(*watcher);
    ASSERT_TRUE(watcher_->Watch(dir_.Abs(watched) + "/", recursive).has_value());
  }

  std::string relative(const std::string& path) const {
    return path.starts_with(dir_.path() + "/") ? path.substr(dir_.path().size() + 1) : path;
  }

  // Waits until the event has been reported; returns every event so far.
  std::vector<std::string> WaitFor(const std::string& event) {
    std::unique_lock lock(mu_);
    const bool seen = cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::find(events_.begin(), events_.end(), event) != events_.end();
    });
    EXPECT_TRUE(seen) << "no \"" << event << "\" event in:\n" << ::testing::PrintToString(events_);
    return events_;
  }

  void Write(const std::string& rel, const std::string& text) {
    std::ofstream(dir_.Abs(rel), std::ios::binary) << text;
  }

  TempDir dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;  // guarded by mu_
  bool blocked_ = false;             // guarded by mu_; holds the callback (and its thread)
  std::unique_ptr<FileWatcher> watcher_;
};

TEST_F(FileWatcherTest, ReportsAFileFromCreationToRemoval) {
  Start(/*recursive=*/false);
  Write("w/SKILL.md", "v1");
  fs::rename(dir_.Abs("w/SKILL.md"), dir_.Abs("w/OTHER.md"));
  Write("w/OTHER.md", "v2");
  fs::remove(dir_.Abs("w/OTHER.md"));
  fs::create_directory(dir_.Abs("w/sub"));
  EXPECT_EQ(WaitFor("created w/sub/"), (std::vector<std::string>{
                                           "created w/SKILL.md",
                                           "modified w/SKILL.md",
                                           "renamed w/OTHER.md<-w/SKILL.md",
                                           "modified w/OTHER.md",
                                           "removed w/OTHER.md",
                                           "created w/sub/",
                                       }));
}

TEST_F(FileWatcherTest, NonRecursiveWatchLeavesSubdirectoriesAlone) {
  Start(/*recursive=*/false);
  fs::create_directory(dir_.Abs("w/sub"));
  WaitFor("created w/sub/");
  Write("w/sub/inside.md", "x");
  Write("w/last", "x");  // events arrive in order: once this one is in, the one above is due
  const auto events = WaitFor("modified w/last");
  for (const auto& e : events) EXPECT_EQ(e.find("inside"), std::string::npos) << e;
}

TEST_F(FileWatcherTest, RecursiveWatchFollowsTheTreeAsItChanges) {
  Start(/*recursive=*/true);
  // Created faster than a watch can be added: the entries inside still get reported.
  fs::create_directories(dir_.Abs("w/a/b/c"));
  Write("w/a/b/c/deep.md", "x");
  WaitFor("created w/a/b/c/deep.md");

  // A renamed directory reports under its new name.
  fs::rename(dir_.Abs("w/a"), dir_.Abs("w/renamed"));
  WaitFor("renamed w/renamed/<-w/a/");
  Write("w/renamed/b/after.md", "x");
  WaitFor("modified w/renamed/b/after.md");

  // A directory moved in from outside is watched; one moved out is not any more.
  dir_.Mkdir("outside/in/nested");
  fs::rename(dir_.Abs("outside/in"), dir_.Abs("w/in"));
  WaitFor("created w/in/nested/");
  Write("w/in/nested/new.md", "x");
  WaitFor("modified w/in/nested/new.md");
  fs::rename(dir_.Abs("w/renamed"), dir_.Abs("outside/gone"));
  WaitFor("removed w/renamed/");
  Write("outside/gone/b/unseen.md", "x");
  Write("w/last", "x");
  const auto events = WaitFor("modified w/last");
  for (const auto& e : events) EXPECT_EQ(e.find("unseen"), std::string::npos) << e;
}

TEST_F(FileWatcherTest, ReportsTheWatchedDirectoryGoingAndBadDirectories) {
  Start(/*recursive=*/true);
  fs::remove_all(dir_.Abs("w"));
  WaitFor("removed w/");

  auto st = watcher_->Watch(dir_.Abs("missing"), false);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "watch " + dir_.Abs("missing") + ": no such file or directory");
  Write("file", "x");
  st = watcher_->Watch(dir_.Abs("file"), false);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "watch " + dir_.Abs("file") + ": not a directory");
}

TEST_F(FileWatcherTest, ReportsModeChangesAndStopsAtUnwatch) {
  Start(/*recursive=*/true);
  Write("w/SKILL.md", "x");
  WaitFor("modified w/SKILL.md");
  fs::permissions(dir_.Abs("w/SKILL.md"), fs::perms::owner_read);
  WaitFor("attributes w/SKILL.md");

  dir_.Mkdir("v");
  ASSERT_TRUE(watcher_->Watch(dir_.Abs("v"), false).has_value());
  dir_.Mkdir("w/sub");
  WaitFor("created w/sub/");
  watcher_->Unwatch(dir_.Abs("w") + "/");
  Write("w/after", "x");
  Write("w/sub/after", "x");
  Write("v/marker", "x");
  for (const auto& e : WaitFor("modified v/marker")) {
    EXPECT_EQ(e.find("after"), std::string::npos) << e;
  }
  watcher_->Unwatch(dir_.Abs("never-watched"));
}

TEST_F(FileWatcherTest, ReportsLostEventsAndKeepsWatchingNewDirectories) {
  long limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit <= 0 || limit > 200000) GTEST_SKIP() << "event queue limit " << limit;
  Start(/*recursive=*/true);
  {
    std::lock_guard lock(mu_);
    blocked_ = true;
  }
  Write("w/first", "x");  // the callback now holds the watcher's thread
  WaitFor("created w/first");
  // Two events a file (created, closed): more than the kernel queues. The directory comes
  // after the queue is full, so only a rescan can find it.
  for (long i = 0; i <= limit / 2; ++i) Write("w/f" + std::to_string(i), "");
  fs::create_directory(dir_.Abs("w/late"));
  {
    std::lock_guard lock(mu_);
    blocked_ = false;
    cv_.notify_all();
  }
  WaitFor("overflow ");
  Write("w/late/after.md", "x");
  WaitFor("modified w/late/after.md");
}

}  // namespace
}  // namespace orvel::platform
