#include "tools/workspace/set_workspace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "tools/files/test_support.h"

namespace orvel::tools {
namespace {

using workspace::SharedWorkspace;
using namespace std::chrono_literals;

using testing::TempDir;

// {"path":PATH}, with PATH escaped (Windows paths hold backslashes).
std::string pathArgs(const std::string& path, std::string_view more = "") {
  std::string args = R"({"path":)";
  json::AppendString(args, path);
  return args.append(more) + "}";
}

TEST(SetWorkspaceTool, ArgumentsAndResult) {
  TempDir dir;
  std::string file = dir.path() + "/f";
  std::ofstream(file) << "x";
  auto ws = std::make_shared<SharedWorkspace>("./old/");
  SetWorkspaceExecutor tool(ws);
  EXPECT_EQ(tool.Name(), "set_workspace");
  EXPECT_EQ(tool.RequiredCapability(), "files");
  auto ctx = Context::Background();
  struct Case {
    std::string args, error;
  } cases[] = {
      {"", "parse args: unexpected end of JSON input"},
      {"[]", "parse args: json: cannot unmarshal array into value of type SetWorkspaceArgs"},
      {R"({"path":7})", "parse args: json: cannot unmarshal number into field path of type string"},
      {"null", "path is required"},
      {"{}", "path is required"},
      {R"({"path":"relative\\dir"})", R"(workspace path must be absolute, got "relative\\dir")"},
      {pathArgs(file), "workspace path is not a directory: " + file},
  };
  for (const auto& c : cases) {
    auto got = tool.Execute(ctx, c.args);
    ASSERT_FALSE(got) << c.args;
    EXPECT_EQ(got.error().message(), c.error) << c.args;
  }
  auto got = tool.Execute(ctx, pathArgs(dir.path() + "/", R"(,"other":1)"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, TextResult("Workspace changed from ./old/ to " + dir.path()));
  EXPECT_EQ(ws->Get(), dir.path());
}

// The callback gets the switching request's context, so what it starts ends with the request.
TEST(SetWorkspaceTool, CallbackGetsTheRequestsContext) {
  TempDir dir;
  auto ws = std::make_shared<SharedWorkspace>("/");
  bool saw_cancelled = false;
  std::string seen;
  SetWorkspaceExecutor tool(ws, [&](const Context& ctx, const std::string& path) {
    saw_cancelled = ctx.Done();
    seen = path;
  });
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  ASSERT_TRUE(tool.Execute(ctx, pathArgs(dir.path() + "/.")));
  EXPECT_TRUE(saw_cancelled);
  EXPECT_EQ(seen, dir.path());
  // A refused switch reports nothing.
  seen.clear();
  EXPECT_FALSE(tool.Execute(ctx, pathArgs(dir.path() + "/missing")));
  EXPECT_EQ(seen, "");
}

// Two overlapping switches, the first one's report slow: the last report must still name the
// workspace that stays, or the relay keeps a stale one.
TEST(SetWorkspaceTool, OverlappingSwitchesReportInTheOrderTheyTookEffect) {
  TempDir first, second;
  auto ws = std::make_shared<SharedWorkspace>("/");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> reports;  // guarded by mu
  bool first_reporting = false;      // guarded by mu
  SetWorkspaceExecutor tool(ws, [&](const Context&, const std::string& path) {
    std::unique_lock lock(mu);
    if (path == first.path()) {
      first_reporting = true;
      cv.notify_all();
      // Slow: give the second switch every chance to overtake (it must not get to switch).
      cv.wait_for(lock, 300ms, [&] { return ws->Get() == second.path(); });
    }
    reports.push_back(path);
  });
  std::thread a([&] { EXPECT_TRUE(tool.Execute(Context::Background(), pathArgs(first.path()))); });
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 30s, [&] { return first_reporting; })) {
      lock.unlock();
      a.join();
      FAIL() << "the first switch never reported";
    }
  }
  std::thread b([&] { EXPECT_TRUE(tool.Execute(Context::Background(), pathArgs(second.path()))); });
  a.join();
  b.join();
  EXPECT_EQ(ws->Get(), second.path());
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports.back(), ws->Get());
}

}  // namespace
}  // namespace orvel::tools
