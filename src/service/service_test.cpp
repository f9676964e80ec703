#include "service/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/context.h"
#include "platform/exec_lookup.h"
#include "platform/process.h"

namespace orvel::service {
namespace {

namespace fs = std::filesystem;

// Program paths that break an unquoted command line in one way or another.
const std::vector<std::string> kAwkwardDirs = {"plain",      "with space", "dollar$HOME", "pct%h",
                                               "both $x %i", "quote\"d",   "back\\slash"};

class QuotingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvel-service-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  // A program at ROOT/DIR/orvel that writes its argv, one per line, to ROOT/argv.
  std::string program(const std::string& dir) {
    fs::create_directories(root_ + "/" + dir);
    const std::string path = root_ + "/" + dir + "/orvel";
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" << root_ << "/argv'\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  std::string recorded() {
    std::ifstream in(root_ + "/argv");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  platform::RunResult run(std::vector<std::string> argv, std::vector<std::string> env = {}) {
    auto r = platform::Run(
        {.argv = std::move(argv), .env = std::move(env), .output = platform::OutputMode::kMerged},
        Context::Background(), {.timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(r.has_value());
    return r ? *r : platform::RunResult{};
  }
  std::string root_;
};

// systemd resolves the program of ExecStart and reports one it cannot find, after applying
// its own unquoting and specifiers: the unit is right only if the path survives both.
TEST_F(QuotingTest, SystemdFindsTheProgramTheUnitNames) {
  if (!platform::LookPath("systemd-analyze")) GTEST_SKIP() << "no systemd-analyze";
  fs::create_directories(root_ + "/runtime");
  for (const std::string& dir : kAwkwardDirs) {
    // systemd refuses these in a program name however they are quoted; install then falls
    // back to the autostart entry.
    if (dir.find_first_of("\"\\") != std::string::npos) continue;
    SCOPED_TRACE(dir);
    const std::string unit = root_ + "/" + std::string(kUnitName);
    std::ofstream(unit) << UnitFile(program(dir));
    const auto r = run({"systemd-analyze", "verify", "--user", unit},
                       {"XDG_RUNTIME_DIR=" + root_ + "/runtime"});
    EXPECT_TRUE(r.status.Success()) << UnitFile(program(dir)) << r.out;
    EXPECT_EQ(r.out.find("not executable"), std::string::npos) << r.out;
  }
  // The arguments are quoted too: `$` would be expanded there, `%` is a specifier everywhere.
  EXPECT_EQ(SystemdCommandLine({"/a b/p%q$r", "x$y", "50%", "two words"}),
            "\"/a b/p%%q$r\" x$$y 50%% \"two words\"");
}

// gio runs a desktop entry the way session managers start autostart entries.
TEST_F(QuotingTest, DesktopEntryRunsTheProgramWithItsArguments) {
  if (!platform::LookPath("gio")) GTEST_SKIP() << "no gio";
  for (const std::string& dir : kAwkwardDirs) {
    // GLib looks the program up before expanding %%, so a `%` in the path cannot run there.
    if (dir.find('%') != std::string::npos) continue;
    SCOPED_TRACE(dir);
    const std::string exe = program(dir);
    fs::remove(root_ + "/argv");
    const std::string entry = root_ + "/" + std::string(kDesktopName);
    std::ofstream(entry) << DesktopEntry(exe);
    const auto r = run({"gio", "launch", entry});
    ASSERT_TRUE(r.status.Success()) << DesktopEntry(exe) << r.out;
    for (int i = 0; i < 50 && recorded().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(recorded(), exe + "\nconnect\n--headless\n") << DesktopEntry(exe);
  }
  EXPECT_EQ(DesktopCommandLine({"/p", "50%", "a\"b"}), "/p 50%% \"a\\\\\"b\"");
}

}  // namespace
}  // namespace orvel::service
