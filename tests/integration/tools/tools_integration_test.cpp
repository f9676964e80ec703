// Runs the real `orvel connect` against the fake relay and checks the tool catalogue and a
// representative call of each tool family through "tools/call", once with ripgrep on PATH and
// once without it (the built-in searcher then serves grep_files).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/base64.h"
#include "core/json.h"
#include "platform/test_http_server.h"
#include "tests/fakes/daemon_under_test.h"
#include "tests/fakes/fake_relay.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string skillMd(const std::string& name, const std::string& description) {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\nbody\n";
}

// Param: the daemon's PATH. "/usr/bin:/bin" holds rg; "/nonexistent" holds nothing.
class ToolsThroughDaemon : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvel-tools-it-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ws_ = root_ + "/ws";
    fs::create_directories(root_ + "/home");
    fs::create_directories(ws_ + "/src");
    std::ofstream(ws_ + "/src/main.c") << "int main() {\n  return 0;\n}\n";
    // GitHub's raw-file service for skill imports: one skill on the branch "main".
    raw_ = std::make_unique<Raw>([](const Raw::Request& r) {
      if (r.target == "/gh/acme/kit/main/SKILL.md") return Raw::Response(200, skillMd("kit", "k"));
      return Raw::Response(404, "404: Not Found");
    });
    auto relay = fakes::FakeRelay::Start();
    ASSERT_TRUE(relay) << relay.error().message();
    relay_ = std::move(*relay);
    auto daemon = fakes::DaemonUnderTest::Start(
        *relay_, {.home = root_ + "/home",
                  .workspace = ws_,
                  .env = {"PATH=" + GetParam(), "ORVEL_GITHUB_RAW_URL=" + raw_->Url("/gh")}});
    ASSERT_TRUE(daemon) << daemon.error().message();
    daemon_ = std::move(*daemon);
  }

  void TearDown() override {
    if (daemon_ && daemon_->Stop().code != 0) ADD_FAILURE() << daemon_->Output();
    daemon_.reset();
    relay_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string Call(const std::string& name, const std::string& arguments) {
    return daemon_->CallTool(name, arguments);
  }

  void Put(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel) << text;
  }

  // "label:name status [hidden]" per row of skill_list.
  std::vector<std::string> ListSkills(const std::string& args) {
    std::vector<std::string> rows;
    const std::string text = Call("skill_list", args);
    auto v = json::Parse(text);
    if (!v || !v->is_array()) return {text};
    for (const auto& row : v->as_array()) {
      const auto& o = row.as_object();
      std::string line = std::string(o.at("sourceLabel").as_string()) + ":" +
                         std::string(o.at("name").as_string()) + " " +
                         std::string(o.at("status").as_string());
      if (o.contains("shadowedBy")) line += " hidden";
      rows.push_back(line);
    }
    return rows;
  }

  using Raw = platform::testing::LocalHttpServer;
  std::string root_, ws_;
  std::unique_ptr<Raw> raw_;
  std::unique_ptr<fakes::FakeRelay> relay_;
  std::unique_ptr<fakes::DaemonUnderTest> daemon_;
};

TEST_P(ToolsThroughDaemon, ListsTheCatalogueWithCapabilities) {
  auto resp = relay_->Call("tools/list", "", 30s);
  ASSERT_TRUE(resp) << resp.error().message();
  auto v = json::Parse(resp->result);
  ASSERT_TRUE(v) << resp->result;
  std::vector<std::string> got;
  for (const auto& t : v->at("tools").get_array()) {
    got.push_back(std::string(t.at("name").get_string()) + "=" +
                  std::string(t.at("requiredCapability").get_string()));
  }
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = {
      "delete_file=files",   "execute_command=shell", "glob_files=files",   "grep_files=files",
      "health_check=",       "list_directory=files",  "process_list=shell", "process_logs=shell",
      "process_start=shell", "process_stop=shell",    "read_file=files",    "set_workspace=files",
      "skill_delete=skills", "skill_import=skills",   "skill_list=skills",  "skill_load=skills",
      "skill_save=skills",   "str_replace=code-edit", "tunnel_list=tunnel", "tunnel_start=tunnel",
      "tunnel_stop=tunnel",  "write_file=files"};
  // The browser tools are registered whether or not an extension is connected.
  for (const char* name :
       {"back", "click", "extract", "fill", "forward", "navigate", "press_key", "read",
        "screenshot", "scroll", "tabs_close", "tabs_list", "tabs_new", "tabs_switch", "wait"}) {
    want.push_back(std::string("browser_") + name + "=browser");
  }
  std::sort(want.begin(), want.end());
  // The screenshot tools exist only where discovery finds a browser.
  if (GetParam() != "/nonexistent" && fs::exists("/usr/bin/chromium")) {
    want.insert(want.end(), {"screenshot_element=screenshot", "screenshot_url=screenshot"});
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Call("screenshot_url", R"({"url":"file:///etc/passwd"})"),
              "error -32000: only http and https URLs are allowed");
  }
  EXPECT_EQ(got, want);
}

TEST_P(ToolsThroughDaemon, RunsFilesSearchCommandsAndProcesses) {
  EXPECT_EQ(Call("write_file", R"({"path":"notes/todo.txt","content":"buy <milk>\n"})"),
            "wrote 11 bytes to notes/todo.txt");
  EXPECT_EQ(Call("read_file", R"({"path":"notes/todo.txt"})"), "buy <milk>\n");
  EXPECT_EQ(Call("grep_files", R"({"pattern":"return \\d;"})"), ws_ + "/src/main.c:2:  return 0;");
  EXPECT_EQ(Call("grep_files", R"({"pattern":"-nothing-"})"), "");
  EXPECT_EQ(Call("execute_command", R"({"command":"echo out; echo err >&2; exit 3"})"),
            "out\nerr\n(exit error: exit status 3)");
  EXPECT_EQ(Call("execute_command", R"({"command":"pwd","cwd":"src"})"), ws_ + "/src");
  EXPECT_EQ(Call("execute_command", R"({"command":"exit 1"})"),
            "error -32000: command failed: exit status 1");

  const std::string started =
      Call("process_start", R"({"label":"ticker","command":"echo tick; sleep 60"})");
  ASSERT_EQ(started.rfind("Started process p1 (PID ", 0), 0u) << started;
  std::string logs;
  for (int i = 0; i < 100 && logs.find("tick") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    logs = Call("process_logs", R"({"id":"p1"})");
  }
  EXPECT_NE(logs.find("tick"), std::string::npos) << logs;
  EXPECT_NE(Call("process_stop", R"({"id":"p1"})").find("p1"), std::string::npos);

  EXPECT_EQ(Call("health_check", R"({"url":"http://localhost:8082/health"})"),
            "error -32000: requests to private/internal addresses are not allowed");
  EXPECT_EQ(Call("no_such_tool", "{}"), "error -32000: unknown tool: no_such_tool");
  EXPECT_EQ(Call("read_file", ""), "error -32000: parse args: unexpected end of JSON input");
}

// The skills of a home and two projects, with the folders of several tools. Every call rescans,
// so folders made after the start are seen.
TEST_P(ToolsThroughDaemon, ManagesSkillsAcrossAWorkspaceSwitch) {
  if (GetParam() != "/usr/bin:/bin") GTEST_SKIP() << "the skill tools do not use ripgrep";
  Put("home/.claude/skills/review/SKILL.md", skillMd("review", "global review"));
  Put("home/.claude/skills/review/checklist.md", "1. read");
  Put("ws/.cursor/skills/review/SKILL.md", skillMd("review", "workspace review"));
  Put("p2/.git/HEAD", "ref");
  Put("p2/.agents/skills/only-p2/SKILL.md", skillMd("only-p2", "second project"));
  EXPECT_EQ(ListSkills(""),
            (std::vector<std::string>{".cursor:review ok", ".claude:review ok hidden"}));
  auto hidden = json::Parse(
      Call("skill_load", R"({"name":"review","scope":"global","path":"checklist.md"})"));
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->at("content").as_string(), "1. read");

  // Import the hidden global skill by name: the active one (the project's) is what is copied.
  EXPECT_EQ(Call("skill_import", R"({"source":"review","name":"mine"})"),
            R"(imported skill "mine" into ~/.orvel/skills)");
  EXPECT_EQ(
      Call("skill_save", R"({"name":"notes","content":"---\nname: notes\ndescription: n\n---\n"})"),
      R"(saved skill "notes" to ~/.orvel/skills/notes)");
  EXPECT_EQ(ListSkills(R"({"scope":"global"})"),
            (std::vector<std::string>{".orvel:notes ok", ".claude:review ok hidden",
                                      ".orvel:review ok hidden"}));
  EXPECT_TRUE(fs::exists(root_ + "/home/.orvel/skills/mine/SKILL.md"));

  EXPECT_EQ(Call("set_workspace", R"({"path":")" + root_ + "/p2\"}").rfind("Workspace changed", 0),
            0u);
  EXPECT_EQ(ListSkills(R"({"scope":"project"})"), (std::vector<std::string>{".agents:only-p2 ok"}));
  EXPECT_EQ(ListSkills(R"({"query":"REVIEW"})"),
            (std::vector<std::string>{".orvel:review ok", ".claude:review ok hidden"}));

  EXPECT_EQ(Call("skill_import", R"({"source":"github:acme/kit"})"),
            R"(imported skill "github:acme/kit" into ~/.orvel/skills)");
  EXPECT_EQ(ListSkills(R"({"query":"kit"})"), (std::vector<std::string>{".orvel:kit ok"}));

  EXPECT_EQ(Call("skill_delete", R"({"name":"mine"})"),
            R"(deleted skill "mine" from ~/.orvel/skills)");
  EXPECT_EQ(Call("skill_delete", R"({"name":"mine"})"),
            "error -32000: skill not found in ~/.orvel/skills: mine");
  EXPECT_EQ(Call("skill_save", R"({"name":"x","content":"c","scope":"project"})"),
            "error -32000: project-scope writes are not supported in v1; omit scope (saves to "
            "~/.orvel/skills)");
}

// The daemon's secret (ORVEL_SECRET here) reaches none of the programs it runs for the relay's
// users, while the rest of its environment does.
TEST_P(ToolsThroughDaemon, ChildrenDoNotInheritTheDaemonsSecret) {
  const std::string show = R"(echo \"${ORVEL_SECRET-none} ${ORVEL_REMOTE_ID-none}\")";
  EXPECT_EQ(Call("execute_command", R"({"command":")" + show + R"("})"), "none remote-1");
  ASSERT_EQ(
      Call("process_start", R"({"command":")" + show + R"("})").rfind("Started process p1", 0), 0u);
  std::string logs;
  for (int i = 0; i < 100 && logs.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    logs = Call("process_logs", R"({"id":"p1"})");
  }
  EXPECT_EQ(logs, "none remote-1\n");
}

// A tunnel registered by the tool carries the relay's HTTP request to a local server.
TEST_P(ToolsThroughDaemon, ForwardsTunnelRequestsToALocalServer) {
  platform::testing::LocalHttpServer app([](const auto& req) {
    return platform::testing::LocalHttpServer::Response(
        200, req.method + " " + req.target + " " + req.body, {"X-App: demo"});
  });
  EXPECT_EQ(Call("tunnel_start", R"({"name":"web","port":)" + std::to_string(app.Port()) + "}"),
            "tunnel \"web\" registered on port " + std::to_string(app.Port()));
  auto resp = relay_->Call("tunnel/http-request",
                           R"({"tunnel":"web","method":"POST","path":"api?x=1","body":"hi"})", 30s);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(
      resp->result,
      R"({"statusCode":200,"headers":{"Connection":"close","Content-Length":"16","X-App":"demo"},)"
      R"("body":")" +
          Base64Encode("POST /api?x=1 hi") + R"(","bodyEncoding":"base64"})");
  EXPECT_EQ(Call("tunnel_stop", R"({"name":"web"})"), "tunnel \"web\" stopped");
  EXPECT_EQ(Call("tunnel_list", "{}"), "[]");
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutRipgrep, ToolsThroughDaemon,
                         ::testing::Values("/usr/bin:/bin", "/nonexistent"),
                         [](const auto& info) { return info.index == 0 ? "rg" : "walker"; });

}  // namespace
}  // namespace orvel
