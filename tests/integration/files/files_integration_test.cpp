// Runs the real `orvel connect` against the fake relay and drives the file tools and
// set_workspace through "tools/call", checking the answers, the files on disk and the notification
// that follows a switch.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/json.h"
#include "tests/fakes/daemon_under_test.h"
#include "tests/fakes/fake_relay.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FilesThroughDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvel-files-it-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    workspace_ = root_ + "/work space";
    fs::create_directories(root_ + "/home");
    fs::create_directories(workspace_);
    auto relay = fakes::FakeRelay::Start();
    ASSERT_TRUE(relay) << relay.error().message();
    relay_ = std::move(*relay);
    auto daemon = fakes::DaemonUnderTest::Start(
        *relay_,
        {.home = root_ + "/home", .workspace = workspace_, .env = {"ORVEL_MAX_FILE_SIZE=64"}});
    ASSERT_TRUE(daemon) << daemon.error().message();
    daemon_ = std::move(*daemon);
    ASSERT_TRUE(relay_->AwaitNotification("system/handshake", 30s));
  }

  void TearDown() override {
    if (daemon_ && daemon_->Stop().code != 0) ADD_FAILURE() << daemon_->Output();
    daemon_.reset();
    relay_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string Call(const std::string& name, const std::string& arguments) {
    return daemon_->CallTool(name, arguments, 30s);
  }

  static std::string Quoted(const std::string& s) {
    std::string out;
    json::AppendString(out, s);
    return out;
  }

  std::string root_, workspace_;
  std::unique_ptr<fakes::FakeRelay> relay_;
  std::unique_ptr<fakes::DaemonUnderTest> daemon_;
};

TEST_F(FilesThroughDaemon, SetWorkspaceSwitchesAndNotifiesTheRelayOnce) {
  std::string other = root_ + "/other";
  fs::create_directories(other);
  std::ofstream(root_ + "/file") << "x";

  EXPECT_EQ(Call("set_workspace", R"({"path":"relative/dir"})"),
            R"(error -32000: workspace path must be absolute, got "relative/dir")");
  EXPECT_EQ(Call("set_workspace", R"({"path":)" + Quoted(root_ + "/file") + "}"),
            "error -32000: workspace path is not a directory: " + root_ + "/file");
  EXPECT_EQ(Call("set_workspace", ""), "error -32000: parse args: unexpected end of JSON input");
  EXPECT_TRUE(relay_->Notifications("system/workspace-updated").empty());

  EXPECT_EQ(Call("set_workspace", R"({"path":)" + Quoted(other + "/") + "}"),
            "Workspace changed from " + workspace_ + " to " + other);
  auto note = relay_->AwaitNotification("system/workspace-updated", 30s);
  ASSERT_TRUE(note) << note.error().message();
  auto params = json::Parse(note->params);
  ASSERT_TRUE(params);
  EXPECT_EQ(params->at("workspace").get_string(), other);
  EXPECT_EQ(params->at("gitRemote").get_string(), "");
  EXPECT_EQ(relay_->Notifications("system/workspace-updated").size(), 1u);
}

TEST_F(FilesThroughDaemon, FileToolsRoundTrip) {
  // The daemon runs with a 64-byte limit (ORVEL_MAX_FILE_SIZE).
  EXPECT_EQ(Call("write_file", R"({"path":"notes/a.txt","content":"hello <world> & more"})"),
            "wrote 20 bytes to notes/a.txt");
  EXPECT_EQ(Call("read_file", R"({"path":"notes/a.txt"})"), "hello <world> & more");
  EXPECT_EQ(Call("str_replace",
                 R"({"path":"notes/a.txt","old_string":"o","new_string":"0","replace_all":true})"),
            "replaced 3 occurrence(s) in notes/a.txt");
  EXPECT_EQ(Call("read_file", R"({"path":"notes/a.txt","encoding":"base64"})"),
            "aGVsbDAgPHcwcmxkPiAmIG0wcmU=");
  EXPECT_EQ(Call("write_file", R"({"path":"bin.dat","content":"AAEC","encoding":"base64"})"),
            "wrote 3 bytes to bin.dat");
  EXPECT_EQ(Call("read_file", R"({"path":"bin.dat"})").substr(0, 44),
            "[bin.dat: binary file, contents not shown]\nT");
  EXPECT_EQ(Call("list_directory", ""), "error -32000: parse args: unexpected end of JSON input");
  struct stat st;
  ASSERT_EQ(::lstat((workspace_ + "/notes").c_str(), &st), 0);
  EXPECT_EQ(Call("list_directory", "{}"),
            "file\tbin.dat\t3\ndir\tnotes\t" + std::to_string(st.st_size));
  EXPECT_EQ(Call("glob_files", R"({"pattern":"**/*.txt"})"), "notes/a.txt");
  EXPECT_EQ(Call("write_file", R"({"path":"big","content":")" + std::string(65, 'x') + "\"}"),
            "error -32000: content exceeds max size of 64 bytes");
  EXPECT_EQ(Call("delete_file", R"({"path":"notes"})"),
            "error -32000: delete file: remove " + workspace_ + "/notes: directory not empty");
  EXPECT_EQ(Call("delete_file", R"({"path":"notes/a.txt"})"), "deleted notes/a.txt");
  EXPECT_FALSE(fs::exists(workspace_ + "/notes/a.txt"));
  std::ifstream in(workspace_ + "/bin.dat", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, std::string("\0\1\2", 3));
}

TEST_F(FilesThroughDaemon, ReadFileFollowsAWorkspaceSwitch) {
  std::string other = root_ + "/other";
  fs::create_directories(other);
  std::ofstream(other + "/a.txt") << "new";
  std::ofstream(workspace_ + "/a.txt") << "old";
  EXPECT_EQ(Call("read_file", R"({"path":"a.txt"})"), "old");
  EXPECT_EQ(Call("set_workspace", R"({"path":)" + Quoted(other) + "}"),
            "Workspace changed from " + workspace_ + " to " + other);
  EXPECT_EQ(Call("read_file", R"({"path":"a.txt"})"), "new");
}

}  // namespace
}  // namespace orvel
