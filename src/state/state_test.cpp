#include "state/state.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include "endpoints/endpoints.h"
#include "platform/build_target.h"
#include "platform/test_support.h"
#include "state/files.h"

namespace orvel::state {
namespace {

namespace fs = std::filesystem;

using platform::testing::HomeVariable;

// Windows files have no permission bits (only a read-only flag): the modes are POSIX checks.
#define EXPECT_MODE(path, mode)                   \
  do {                                            \
    if (platform::testing::FilesHaveModeBits()) { \
      EXPECT_EQ(Mode(path), mode);                \
    }                                             \
  } while (0)

// A fresh temporary directory.
fs::path makeTempDir(const char* prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  return mkdtemp(tmpl.data());
}

// Points the home directory at a fresh temporary directory for one test and restores it
// afterwards.
class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = getenv(HomeVariable())) old_home_ = old;
    home_ = makeTempDir("orvel-state");
    setenv(HomeVariable(), home_.string().c_str(), 1);
  }
  void TearDown() override {
    if (old_home_) {
      setenv(HomeVariable(), old_home_->c_str(), 1);
    } else {
      unsetenv(HomeVariable());
    }
    fs::remove_all(home_);
  }

  fs::path Dir() const { return home_ / ".orvel"; }
  void Put(const std::string& name, const std::string& data) {
    fs::create_directories(Dir());
    std::ofstream(Dir() / name, std::ios::binary) << data;
  }
  std::string Get(const std::string& name) const {
    std::ifstream in(Dir() / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static unsigned Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.string().c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  fs::path home_;
  std::optional<std::string> old_home_;
};

TEST_F(StateTest, PathsAreInTheOrvelDirectoryUnderHome) {
  // The system's own separator: "/" here, "\\" on Windows.
  auto in = [&](const char* name) { return (Dir() / name).string(); };
  EXPECT_EQ(OrvelDir(), Dir().string());
  EXPECT_EQ(ConfigPath(), in("config.json"));
  EXPECT_EQ(RemoteConfigPath(), in("remote.json"));
  EXPECT_EQ(BrowserConfigPath(), in("browser.json"));
  EXPECT_EQ(PidPath(), in("orvel.pid"));
  EXPECT_EQ(LogPath(), in("daemon.log"));
  EXPECT_EQ(HostKeyPath(), in("host_key"));
  EXPECT_EQ(ServiceBackendPath(), in("service.backend"));
}

TEST(StatePaths, HomeWithOrWithoutATrailingSeparator) {
  const bool windows = platform::NativePathStyle() == platform::PathStyle::kWindows;
  struct Case {
    bool windows;
    const char* home;
    const char* dir;
    const char* remote;
  } cases[] = {
      {false, "/h", "/h/.orvel", "/h/.orvel/remote.json"},
      {false, "/h/", "/h/.orvel", "/h/.orvel/remote.json"},
      {false, "", "/.orvel", "/.orvel/remote.json"},
      {false, "h\\", "h\\/.orvel", "h\\/.orvel/remote.json"},  // "\\" is a name character here
      {true, "C:\\h", "C:\\h\\.orvel", "C:\\h\\.orvel\\remote.json"},
      {true, "C:\\h\\", "C:\\h\\.orvel", "C:\\h\\.orvel\\remote.json"},
      {true, "C:/h/", "C:/h/.orvel", "C:/h/.orvel\\remote.json"},
  };
  for (const auto& c : cases) {
    if (c.windows != windows) continue;
    EXPECT_EQ(OrvelDirUnder(c.home), c.dir) << c.home;
    EXPECT_EQ(RemoteConfigPathUnder(c.home), c.remote) << c.home;
  }
}

TEST_F(StateTest, SavesExactBytesAndModesAndLoadsThemBack) {
  struct Case {
    const char* name;
    std::function<Status()> save;
    std::string file;
    std::string bytes;
    std::function<void()> check_load;
  } cases[] = {
      {"cli config",
       [] { return SaveCliConfig({.api_url = "https://bff.x/api", .api_key = "orvel_k<&>"}); },
       "config.json",
       "{\n  \"apiUrl\": \"https://bff.x/api\",\n  \"apiKey\": \"orvel_k\\u003c\\u0026\\u003e\"\n}",
       [] {
         auto c = LoadCliConfig().value();
         EXPECT_EQ(c.api_url, "https://bff.x/api");
         EXPECT_EQ(c.api_key, "orvel_k<&>");
       }},
      {"signed out", [] { return SaveCliConfig({.api_url = "https://bff.x/api"}); }, "config.json",
       "{\n  \"apiUrl\": \"https://bff.x/api\",\n  \"apiKey\": \"\"\n}",
       [] { EXPECT_EQ(LoadCliConfig().value().api_key, ""); }},
      {"remote not paused",
       [] {
         return SaveRemoteConfig(
             {.relay_url = "https://relay.x", .remote_id = "r1", .secret = "s", .workspace = "/w"});
       },
       "remote.json",
       "{\n  \"relayUrl\": \"https://relay.x\",\n  \"remoteId\": \"r1\",\n  \"secret\": \"s\",\n"
       "  \"workspace\": \"/w\"\n}",
       [] {
         auto c = LoadRemoteConfig().value();
         EXPECT_EQ(c.relay_url, "https://relay.x");
         EXPECT_EQ(c.remote_id, "r1");
         EXPECT_EQ(c.secret, "s");
         EXPECT_EQ(c.workspace, "/w");
         EXPECT_FALSE(c.paused);
       }},
      {"remote paused", [] { return SaveRemoteConfig({.remote_id = "r1", .paused = true}); },
       "remote.json",
       "{\n  \"relayUrl\": \"\",\n  \"remoteId\": \"r1\",\n  \"secret\": \"\",\n"
       "  \"workspace\": \"\",\n  \"paused\": true\n}",
       [] { EXPECT_TRUE(LoadRemoteConfig().value().paused); }},
      {"browser token only", [] { return SaveBrowserConfig({.token = "t"}); }, "browser.json",
       "{\n  \"token\": \"t\"\n}",
       [] {
         auto c = LoadBrowserConfig().value();
         ASSERT_TRUE(c);
         EXPECT_EQ(c->token, "t");
         EXPECT_EQ(c->extension_id, "");
       }},
      {"browser full",
       [] {
         return SaveBrowserConfig(
             {.token = "t", .extension_id = "abc", .connected_at = "2025-01-02T03:04:05Z"});
       },
       "browser.json",
       "{\n  \"token\": \"t\",\n  \"extensionId\": \"abc\",\n"
       "  \"connectedAt\": \"2025-01-02T03:04:05Z\"\n}",
       [] {
         auto c = LoadBrowserConfig().value();
         ASSERT_TRUE(c);
         EXPECT_EQ(c->extension_id, "abc");
         EXPECT_EQ(c->connected_at, "2025-01-02T03:04:05Z");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An existing, wider-open file ends up private too: the file is replaced, not rewritten.
    Put(c.file, "{}");
    fs::permissions(Dir() / c.file, fs::perms(0644));
    auto st = c.save();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(Get(c.file), c.bytes);
    EXPECT_MODE(Dir() / c.file, 0600u);
    c.check_load();
  }
  // Nothing but the written files is left behind.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(Dir())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"browser.json", "config.json", "remote.json"}));
}

// The directory holds secrets: every writer creates it private, under a usual umask too.
TEST_F(StateTest, WritersCreateAPrivateDirectoryAndLeaveAnExistingOneAlone) {
  if (!platform::testing::FilesHaveModeBits()) GTEST_SKIP() << "Windows files have no mode bits";
  struct Case {
    const char* name;
    std::function<Status()> write;
  } cases[] = {
      {"browser", [] { return SaveBrowserConfig({.token = "t"}); }},
      {"cli", [] { return SaveCliConfig({}); }},
      {"remote", [] { return SaveRemoteConfig({}); }},
      {"pid", [] { return WritePid(1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Dir());
    const mode_t old_umask = ::umask(022);
    auto st = c.write();
    ::umask(old_umask);
    ASSERT_TRUE(st);
    EXPECT_MODE(Dir(), 0700u);
  }

  fs::permissions(Dir(), fs::perms(0711));
  ASSERT_TRUE(SaveRemoteConfig({}));
  ASSERT_TRUE(SaveBrowserConfig({}));
  EXPECT_MODE(Dir(), 0711u);
}

TEST_F(StateTest, OnlyTheBrowserWriterReportsADirectoryFailure) {
  // HOME is a plain file, so the state directory cannot be created.
  const fs::path file_home = home_ / "file";
  std::ofstream(file_home) << "x";
  setenv(HomeVariable(), file_home.string().c_str(), 1);

  auto browser = SaveBrowserConfig({.token = "t"});
  ASSERT_FALSE(browser);
  EXPECT_EQ(browser.error().message(), "mkdir " + file_home.string() + ": not a directory");

  // The others ignore it and fail on the write itself.
  auto cli = SaveCliConfig({});
  ASSERT_FALSE(cli);
  EXPECT_EQ(cli.error().message(), "open " + ConfigPath() + ": not a directory");
  EXPECT_FALSE(WritePid(7));
}

TEST_F(StateTest, MissingFilesAreDefaultsNothingOrErrorsAndNothingIsCreated) {
  auto cli = LoadCliConfig();
  ASSERT_TRUE(cli) << cli.error().message();
  EXPECT_EQ(cli->api_url, endpoints::DefaultApiUrl());
  EXPECT_EQ(cli->api_key, "");

  auto remote = LoadRemoteConfig();
  ASSERT_FALSE(remote);
  EXPECT_TRUE(remote.error().IsNotFound());
  EXPECT_EQ(remote.error().message(), "open " + RemoteConfigPath() + ": no such file or directory");

  auto browser = LoadBrowserConfig();
  ASSERT_TRUE(browser) << browser.error().message();
  EXPECT_FALSE(*browser);

  auto pid = ReadPid();
  ASSERT_FALSE(pid);
  EXPECT_TRUE(pid.error().IsNotFound());

  RemovePid();
  EXPECT_FALSE(fs::exists(Dir()));
}

TEST_F(StateTest, CLIConfigFillsInTheDefaultAPIURL) {
  for (const char* text : {R"({"apiKey": "orvel_x"})", R"({"apiUrl": "", "apiKey": "orvel_x"})",
                           R"({"apiUrl": null, "apiKey": "orvel_x", "other": [1]})"}) {
    Put("config.json", text);
    auto c = LoadCliConfig();
    ASSERT_TRUE(c) << text << ": " << c.error().message();
    EXPECT_EQ(c->api_url, endpoints::DefaultApiUrl()) << text;
    EXPECT_EQ(c->api_key, "orvel_x") << text;
  }
}

TEST_F(StateTest, CorruptFilesAreErrorsAndStayUntouched) {
  struct Case {
    std::string file;
    std::string text;
    std::string error;
  } cases[] = {
      {"config.json", "{\"apiKey\": ", "unexpected end of JSON input"},
      {"config.json", "", "unexpected end of JSON input"},
      {"config.json", "[]", "json: cannot unmarshal array into value of type state.CLIConfig"},
      {"config.json", R"({"apiKey": 5})",
       "json: cannot unmarshal number into field apiKey of type string"},
      {"remote.json", "nope", "invalid character 'o' in literal null (expecting 'u')"},
      {"remote.json", R"({"paused": "yes"})",
       "json: cannot unmarshal string into field paused of type bool"},
      {"browser.json", "{} x", "invalid character 'x' after top-level value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.text);
    Put(c.file, c.text);
    Status st;
    if (c.file == "config.json") {
      if (auto r = LoadCliConfig(); !r) st = Fail(r.error());
    } else if (c.file == "remote.json") {
      if (auto r = LoadRemoteConfig(); !r) st = Fail(r.error());
    } else {
      if (auto r = LoadBrowserConfig(); !r) st = Fail(r.error());
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(Get(c.file), c.text);
  }
}

TEST_F(StateTest, SavingARemoteConfigDropsMembersItDoesNotKnow) {
  Put("remote.json", R"({"remoteId": "r1", "maxFileSize": 5, "paused": false})");
  auto c = LoadRemoteConfig();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->remote_id, "r1");
  ASSERT_TRUE(SaveRemoteConfig(*c));
  EXPECT_EQ(Get("remote.json"),
            "{\n  \"relayUrl\": \"\",\n  \"remoteId\": \"r1\",\n  \"secret\": \"\",\n"
            "  \"workspace\": \"\"\n}");
}

TEST_F(StateTest, PIDFileRoundTripsAndIsScannedLeniently) {
  ASSERT_TRUE(WritePid(4321));
  EXPECT_EQ(Get("orvel.pid"), "4321");
  EXPECT_MODE(Dir() / "orvel.pid", 0644u);
  EXPECT_EQ(ReadPid().value(), 4321);

  struct Case {
    const char* text;
    std::optional<int> pid;
    const char* error;
  } cases[] = {
      {"1234\n", 1234, nullptr},
      {"  \t42 trailing text", 42, nullptr},
      {"+17", 17, nullptr},
      {"-3", -3, nullptr},
      {"", std::nullopt, "unexpected EOF"},
      {"   ", std::nullopt, "unexpected EOF"},
      {"abc", std::nullopt, "expected integer"},
      {"\n1234", std::nullopt, "unexpected newline"},
      {"-", std::nullopt, "expected integer"},
      {"99999999999\n", std::nullopt, "integer overflow on token 99999999999"},
  };
  for (const auto& c : cases) {
    Put("orvel.pid", c.text);
    auto pid = ReadPid();
    if (c.pid) {
      ASSERT_TRUE(pid) << c.text << ": " << pid.error().message();
      EXPECT_EQ(*pid, *c.pid) << c.text;
    } else {
      ASSERT_FALSE(pid) << c.text;
      EXPECT_EQ(pid.error().message(), c.error) << c.text;
    }
  }

  RemovePid();
  EXPECT_FALSE(fs::exists(Dir() / "orvel.pid"));
  RemovePid();  // already gone: still fine
}

TEST(StateFiles, ReplacingALinkedFileKeepsTheLink) {
  if (!platform::testing::CanCreateSymlinks()) {
    GTEST_SKIP() << "this system cannot create symbolic links (wine does not implement them)";
  }
  const fs::path dir = makeTempDir("orvel-files");
  fs::create_directory(dir / "dotfiles");
  std::ofstream(dir / "dotfiles" / "config.json") << "old";
  fs::create_symlink("dotfiles/config.json", dir / "config.json");

  ASSERT_TRUE(ReplaceFile((dir / "config.json").string(), "new", 0600));
  EXPECT_TRUE(fs::is_symlink(dir / "config.json"));
  EXPECT_EQ(ReadFile((dir / "dotfiles" / "config.json").string()).value(), "new");
  fs::remove_all(dir);
}

TEST(StateFiles, AFailedReplaceLeavesTheTargetAndNoTemporaryFile) {
  const fs::path dir = makeTempDir("orvel-files");
  const fs::path target = dir / "target";
  fs::create_directories(target / "inside");

  auto st = ReplaceFile(target.string(), "new", 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "rename " + target.string() + ": is a directory");
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  auto missing = ReplaceFile((dir / "no" / "f").string(), "x", 0600);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvel::state
