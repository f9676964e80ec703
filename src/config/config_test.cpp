#include "config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "platform/test_support.h"

namespace orvel::config {
namespace {

namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;

// A temporary home directory and an environment made of a variable table.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvel-config-XXXXXX").string();
    home_ = mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(home_); }

  Environment Env(Vars vars) const {
    return {
        .getenv =
            [vars = std::move(vars)](const std::string& name) {
              auto it = vars.find(name);
              return it == vars.end() ? std::string() : it->second;
            },
        .home_dir = [home = home_.string()]() -> Result<std::string> { return home; },
        .working_dir = []() -> Result<std::string> { return std::string("/started/here"); },
    };
  }
  void PutRemote(const std::string& text) const {
    fs::create_directories(home_ / ".orvel");
    std::ofstream(home_ / ".orvel" / "remote.json") << text;
  }
  std::string RemotePath() const { return (home_ / ".orvel" / "remote.json").string(); }

  fs::path home_;
};

TEST(SplitList, TrimsAndDropsEmptyPieces) {
  struct Case {
    const char* text;
    Strings want;
  } cases[] = {
      {"a, ,b,", {"a", "b"}},
      {"  one  ", {"one"}},
      {"x,\ty\n, z z ", {"x", "y", "z z"}},
      {"", {}},
      {" , ,", {}},
      {"b,a,b", {"b", "a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitList(c.text), c.want) << c.text;
}

TEST_F(ConfigTest, EnvironmentModeReadsEveryPrefixedSettingWithFallbacks) {
  PutRemote(R"({"relayUrl": "from-file", "remoteId": "file-id", "maxFileSize": 1})");
  auto config = Load(Env({
      {"ORVEL_RELAY_URL", "wss://relay.x"},
      {"RELAY_URL", "ignored"},
      {"REMOTE_ID", "r1"},
      {"ORVEL_SECRET", "s"},
      {"WORKSPACE", "rel/ws"},
      {"ORVEL_MAX_FILE_SIZE", "+2048"},
      {"BLOCKLIST", "rm -rf, ,shutdown,"},
      {"ORVEL_BROWSER_PORT", ""},
      {"BROWSER_PORT", "9000"},
      {"BROWSER_TOKEN", "tok"},
      {"ORVEL_BROWSER_EXTENSION_IDS", "ext1 , ext2"},
      {"ORVEL_GITHUB_RAW_URL", "http://127.0.0.1:9/raw/"},
  }));
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->relay_url, "wss://relay.x");
  EXPECT_EQ(config->remote_id, "r1");
  EXPECT_EQ(config->secret, "s");
  EXPECT_EQ(config->workspace, "rel/ws");  // relative stays relative
  EXPECT_EQ(config->max_file_size, 2048);
  EXPECT_EQ(config->blocklist, (Strings{"rm -rf", "shutdown"}));
  EXPECT_EQ(config->browser_port, 9000);
  EXPECT_EQ(config->browser_token, "tok");
  EXPECT_EQ(config->browser_extension_ids, (Strings{"ext1", "ext2"}));
  EXPECT_EQ(config->github_raw_url, "http://127.0.0.1:9/raw");
}

TEST_F(ConfigTest, OnlyARemoteIdStillMeansEnvironmentMode) {
  PutRemote(R"({"relayUrl": "from-file", "secret": "file-secret", "browserPort": 1})");
  auto config = Load(Env({{"REMOTE_ID", "r1"}}));
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->relay_url, "");
  EXPECT_EQ(config->remote_id, "r1");
  EXPECT_EQ(config->secret, "");
  EXPECT_EQ(config->workspace, "/started/here");
  EXPECT_EQ(config->max_file_size, kDefaultMaxFileSize);
  EXPECT_EQ(config->browser_port, kDefaultBrowserPort);
  EXPECT_TRUE(config->blocklist.empty());
}

TEST_F(ConfigTest, EnvironmentErrors) {
  struct Case {
    Vars vars;
    std::string error;
  } cases[] = {
      {{{"MAX_FILE_SIZE", "10MB"}}, "parse max file size: parsing \"10MB\": invalid syntax"},
      {{{"ORVEL_MAX_FILE_SIZE", "999999999999999999999"}},
       "parse max file size: parsing \"999999999999999999999\": value out of range"},
      {{{"MAX_FILE_SIZE", " 5"}}, "parse max file size: parsing \" 5\": invalid syntax"},
      {{{"MAX_FILE_SIZE", "-"}}, "parse max file size: parsing \"-\": invalid syntax"},
      {{{"BROWSER_PORT", "80\n"}}, "parse browser port: parsing \"80\\n\": invalid syntax"},
      {{{"BROWSER_PORT", "4294967296"}},
       "parse browser port: parsing \"4294967296\": value out of range"},
  };
  for (auto& c : cases) {
    c.vars["RELAY_URL"] = "wss://relay.x";
    auto config = Load(Env(c.vars));
    ASSERT_FALSE(config) << c.error;
    EXPECT_EQ(config.error().message(), c.error);
  }

  Environment env = Env({{"ORVEL_REMOTE_ID", "r1"}});
  env.working_dir = []() -> Result<std::string> {
    return Fail(Error("getwd: no such file or directory"));
  };
  auto config = Load(env);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(), "resolve workspace: getwd: no such file or directory");
}

TEST_F(ConfigTest, EnvironmentIntegersKeepTheirFullRange) {
  struct Case {
    const char* size;
    std::int64_t want;
  } cases[] = {
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-1", -1},
      {"0", 0},  // taken as it is in environment mode
  };
  for (const auto& c : cases) {
    auto config = Load(Env({{"REMOTE_ID", "r"}, {"MAX_FILE_SIZE", c.size}}));
    ASSERT_TRUE(config) << c.size << ": " << config.error().message();
    EXPECT_EQ(config->max_file_size, c.want) << c.size;
  }
  auto port = Load(Env({{"REMOTE_ID", "r"}, {"BROWSER_PORT", "-2147483648"}}));
  ASSERT_TRUE(port) << port.error().message();
  EXPECT_EQ(port->browser_port, INT32_MIN);
}

TEST_F(ConfigTest, FileModeReadsRemoteJsonAndIgnoresOtherVariables) {
  PutRemote(R"({
    "relayUrl": "wss://relay.x", "remoteId": "r1", "secret": "s", "workspace": "/ws",
    "blocklist": ["a", "b"], "maxFileSize": -5, "browserPort": 9100, "browserToken": "tok",
    "browserExtensionIds": ["e"], "githubRawUrl": "http://mirror", "paused": true,
    "unknown": {"x": 1}
  })");
  auto config = Load(Env({{"ORVEL_SECRET", "env"}, {"MAX_FILE_SIZE", "bad"}}));
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->relay_url, "wss://relay.x");
  EXPECT_EQ(config->remote_id, "r1");
  EXPECT_EQ(config->secret, "s");
  EXPECT_EQ(config->workspace, "/ws");
  EXPECT_EQ(config->blocklist, (Strings{"a", "b"}));
  EXPECT_EQ(config->max_file_size, -5);
  EXPECT_EQ(config->browser_port, 9100);
  EXPECT_EQ(config->browser_token, "tok");
  EXPECT_EQ(config->browser_extension_ids, (Strings{"e"}));
  EXPECT_EQ(config->github_raw_url, "http://mirror");
}

TEST_F(ConfigTest, FileModeFillsZeroAndMissingValues) {
  PutRemote(R"({"remoteId": "r1", "maxFileSize": 0, "workspace": ""})");
  auto config = Load(Env({}));
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->max_file_size, kDefaultMaxFileSize);
  EXPECT_EQ(config->browser_port, kDefaultBrowserPort);
  EXPECT_EQ(config->workspace, "/started/here");
  EXPECT_EQ(config->github_raw_url, kDefaultGithubRawUrl);

  PutRemote(R"({"browserPort": 0})");
  EXPECT_EQ(Load(Env({})).value().browser_port, kDefaultBrowserPort);
}

TEST_F(ConfigTest, FileErrors) {
  struct Case {
    std::optional<std::string> file;  // nothing: no remote.json
    std::string error;
  } cases[] = {
      {std::nullopt,
       "read config " + RemotePath() + ": open " + RemotePath() + ": no such file or directory"},
      {"", "parse config: unexpected end of JSON input"},
      {"[1]", "parse config: json: cannot unmarshal array into value of type config.Config"},
      {R"({"maxFileSize": "10MB"})",
       "parse config: json: cannot unmarshal string into field maxFileSize of type int64"},
      {R"({"browserPort": 1.5})",
       "parse config: json: cannot unmarshal number 1.5 into field browserPort of type int64"},
      {R"({"blocklist": "rm"})",
       "parse config: json: cannot unmarshal string into field blocklist of type []string"},
  };
  for (const auto& c : cases) {
    fs::remove_all(home_ / ".orvel");
    if (c.file) PutRemote(*c.file);
    auto config = Load(Env({}));
    ASSERT_FALSE(config) << c.error;
    EXPECT_EQ(config.error().message(), c.error);
  }

  Environment env = Env({});
  env.home_dir = []() -> Result<std::string> { return Fail(Error("$HOME is not defined")); };
  auto config = Load(env);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(), "resolve home directory: $HOME is not defined");

  PutRemote("{}");
  env = Env({});
  env.working_dir = []() -> Result<std::string> { return Fail(Error("getwd: gone")); };
  config = Load(env);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(), "resolve workspace: getwd: gone");
}

// The process's own environment and home directory are what Load() uses.
TEST_F(ConfigTest, LoadUsesTheProcessEnvironment) {
  const char* names[] = {platform::testing::HomeVariable(), "ORVEL_RELAY_URL", "RELAY_URL",
                         "ORVEL_REMOTE_ID", "REMOTE_ID"};
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* name : names) {
    const char* v = getenv(name);
    saved[name] = v ? std::optional<std::string>(v) : std::nullopt;
    unsetenv(name);
  }
  setenv(platform::testing::HomeVariable(), home_.string().c_str(), 1);

  PutRemote(R"({"remoteId": "from-file", "workspace": "/ws"})");
  auto from_file = Load();
  setenv("ORVEL_REMOTE_ID", "from-env", 1);
  auto from_env = Load();

  for (const auto& [name, value] : saved) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  ASSERT_TRUE(from_file) << from_file.error().message();
  EXPECT_EQ(from_file->remote_id, "from-file");
  ASSERT_TRUE(from_env) << from_env.error().message();
  EXPECT_EQ(from_env->remote_id, "from-env");
  EXPECT_EQ(from_env->workspace, fs::current_path().string());
}

}  // namespace
}  // namespace orvel::config
