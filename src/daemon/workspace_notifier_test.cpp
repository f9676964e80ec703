#include "daemon/workspace_notifier.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "core/json.h"
#include "platform/build_target.h"

namespace orvel::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool windows() { return platform::NativePathStyle() == platform::PathStyle::kWindows; }

// Puts a fake `git` first on PATH for the life of the object: a shell script, or a batch file
// on Windows.
class FakeGit {
 public:
  explicit FakeGit(const std::string& body) {
    std::string tmpl = (fs::temp_directory_path() / "orvel-git-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    if (windows()) {
      std::ofstream(dir_ + "\\git.cmd") << "@echo off\r\n" << body << "\r\n";
      ::setenv("PATH", (dir_ + ";" + old_path_).c_str(), 1);
    } else {
      const std::string git = dir_ + "/git";
      std::ofstream(git) << "#!/bin/sh\n" << body << "\n";
      fs::permissions(git, fs::perms::owner_all);
      ::setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
    }
  }
  ~FakeGit() {
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }

 private:
  std::string dir_;
  std::string old_path_;
};

// The notification carries the remote that git reports; a git that hangs ends with the
// switching request's context instead of holding the request (and so the daemon's stop).
TEST(WorkspaceChangeNotifier, SendsTheRemoteAndEndsGitWithTheRequest) {
  struct Case {
    std::string name, git_body, want_remote;
    bool cancel;
  } cases[] = {
      {"answering git", "echo git@example.com:u/p.git", "git@example.com:u/p.git", false},
      {"hanging git", windows() ? "ping -n 31 127.0.0.1 >nul" : "exec sleep 30", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGit git(c.git_body);
    std::string method, params;
    auto notifier = WorkspaceChangeNotifier(
        Logger::Discard(), [&](std::string_view m, const boost::json::value& p) -> Status {
          method = std::string(m);
          params = json::Write(p, {.sort_keys = true});
          return Ok();
        });
    Context ctx = Context::Background().WithCancel();
    const std::string workspace = fs::temp_directory_path().string();
    auto done = std::async(std::launch::async, [&] { notifier(ctx, workspace); });
    if (c.cancel) {
      std::this_thread::sleep_for(200ms);  // let git start
      ctx.Cancel();
    }
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "git outlived the request";
    EXPECT_EQ(method, "system/workspace-updated");
    boost::json::object want{{"gitRemote", c.want_remote}, {"workspace", workspace}};
    EXPECT_EQ(params, json::Write(want, {.sort_keys = true}));
  }
}

}  // namespace
}  // namespace orvel::daemon
