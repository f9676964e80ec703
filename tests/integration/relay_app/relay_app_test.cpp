#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "platform/process.h"
#include "relayserver/postgres_test_support.h"
#include "test_paths.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class RelayAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvel-relay-app-XXXXXX").string();
    data_dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(data_dir_); }

  // Reads standard error until it contains text or the child closes it.
  bool readUntil(platform::Process& p, std::string_view text) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (err_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= end) return false;
      const bool eof = p.ReadOutput(
          [&](platform::Stream s, std::string_view b) {
            if (s == platform::Stream::kStderr) err_.append(b);
          },
          std::chrono::steady_clock::now() + 100ms);
      if (eof) return err_.find(text) != std::string::npos;
    }
    return true;
  }

  std::string program() const {
    return std::string(ORVEL_BUILD_DIR) + "/apps/orvel-relay/orvel-relay";
  }

  // Runs the relay until it listens, then stops it; returns its log.
  std::string serveOnce(const std::string& api_key, std::vector<std::string> flags = {}) {
    platform::ProcessOptions options;
    options.argv = {program(), "--listen", "127.0.0.1:0", "--data-dir", data_dir_};
    options.argv.insert(options.argv.end(), flags.begin(), flags.end());
    options.env = {"ORVEL_RELAY_API_KEY=" + api_key, "ORVEL_RELAY_API_KEY_FILE="};
    auto proc = platform::Process::Start(options);
    EXPECT_TRUE(proc.has_value()) << proc.error().message();
    if (!proc) return "";
    err_.clear();
    EXPECT_TRUE(readUntil(**proc, "\"msg\":\"listening\"")) << err_;
    EXPECT_TRUE((*proc)->SignalLeader(SIGTERM).has_value());
    auto status = (*proc)->WaitFor(60s);
    EXPECT_TRUE(status && status->Success()) << err_;
    return err_;
  }

  // Runs a one-shot command; returns its exit code and standard output.
  std::pair<int, std::string> run(std::vector<std::string> args) {
    platform::ProcessOptions options;
    options.argv = {program(), "--data-dir", data_dir_};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    auto proc = platform::Process::Start(options);
    EXPECT_TRUE(proc.has_value()) << proc.error().message();
    if (!proc) return {-1, ""};
    std::string out;
    while (!(*proc)->ReadOutput(
        [&](platform::Stream s, std::string_view b) {
          if (s == platform::Stream::kStdout) out.append(b);
        },
        std::chrono::steady_clock::now() + 60s)) {
    }
    auto status = (*proc)->WaitFor(60s);
    return {status ? status->code : -1, out};
  }

  std::string data_dir_;
  std::string err_;
};

class RelayApp : public RelayAppTest,
                 public ::testing::WithParamInterface<std::pair<int, std::string>> {};

// The first id listed whose line has the text.
std::string keyIdOn(const std::string& listing, std::string_view text) {
  std::size_t at = 0;
  while (at < listing.size()) {
    std::size_t end = listing.find('\n', at);
    std::string line = listing.substr(at, end - at);
    if (line.find(text) != std::string::npos) return line.substr(0, line.find(' '));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "";
}

TEST_F(RelayAppTest, KeysAreListedAndRevokedAndASettingKeyEndsWithTheSetting) {
  const std::string configured = "orvel_" + std::string(40, 'k');
  serveOnce(configured);
  auto [code, listing] = run({"keys", "list"});
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(keyIdOn(listing, "setting").empty()) << listing;

  // Started without the setting, the relay no longer knows that key.
  std::string log = serveOnce("");
  EXPECT_NE(log.find("api key of a removed setting revoked"), std::string::npos) << log;
  std::tie(code, listing) = run({"keys", "list"});
  EXPECT_TRUE(keyIdOn(listing, "setting").empty()) << listing;

  auto [created, key] = run({"keys", "create", "--account", "alice", "--label", "ci"});
  ASSERT_EQ(created, 0);
  std::tie(code, listing) = run({"keys", "list", "--account", "alice"});
  std::string id = keyIdOn(listing, "alice");
  ASSERT_EQ(id.size(), 12u) << listing;
  EXPECT_EQ(listing.find(key.substr(0, key.size() - 1)), std::string::npos);  // never the key
  auto [revoked, said] = run({"keys", "revoke", id});
  EXPECT_EQ(revoked, 0);
  EXPECT_EQ(said, "revoked " + id + "\n");
  EXPECT_EQ(run({"keys", "revoke", id}).first, 1);
  std::tie(code, listing) = run({"keys", "list", "--account", "alice"});
  EXPECT_TRUE(keyIdOn(listing, "alice").empty()) << listing;
}

// Given a PostgreSQL URI, the relay and its commands keep the state there, not in the data
// directory, and the log shows the URI without its password.
TEST_F(RelayAppTest, KeepsItsStateWhereTheStoreSettingSays) {
  EXPECT_EQ(run({"--store", "mysql://relay:hunter2@db/orvel", "keys", "list"}).first, 1);
  auto& server = relayserver::testing::TestPostgres::Get();
  if (!server.Unavailable().empty()) GTEST_SKIP() << server.Unavailable();
  const std::string uri = server.NewDatabase() + "&password=hunter2";
  std::string log = serveOnce("orvel_" + std::string(40, 'p'), {"--store", uri});
  EXPECT_NE(log.find("\"msg\":\"store opened\""), std::string::npos) << log;
  EXPECT_NE(log.find("password=***"), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  auto [code, listing] = run({"--store", uri, "keys", "list"});
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(keyIdOn(listing, "setting").empty()) << listing;
  EXPECT_FALSE(fs::exists(fs::path(data_dir_) / "relay.db"));
}

TEST_P(RelayApp, StopsCleanlyOnAStopSignal) {
  const auto& [sig, name] = GetParam();
  platform::ProcessOptions options;
  options.argv = {std::string(ORVEL_BUILD_DIR) + "/apps/orvel-relay/orvel-relay", "--listen",
                  "127.0.0.1:0", "--data-dir", data_dir_};
  auto proc = platform::Process::Start(options);
  ASSERT_TRUE(proc.has_value()) << proc.error().message();
  ASSERT_TRUE(readUntil(**proc, "\"msg\":\"listening\"")) << err_;

  ASSERT_TRUE((*proc)->SignalLeader(sig).has_value());
  ASSERT_TRUE(readUntil(**proc, "\"msg\":\"stopped\"")) << err_;
  auto status = (*proc)->WaitFor(60s);
  ASSERT_TRUE(status.has_value()) << "still running after " << name;
  EXPECT_TRUE(status->Success()) << status->ToString() << "\n" << err_;
  EXPECT_NE(err_.find("\"msg\":\"stopping\",\"signal\":\"" + name + "\""), std::string::npos)
      << err_;
}

INSTANTIATE_TEST_SUITE_P(Signals, RelayApp,
                         ::testing::Values(std::pair{SIGINT, std::string("interrupt")},
                                           std::pair{SIGTERM, std::string("terminated")},
                                           std::pair{SIGHUP, std::string("hangup")}),
                         [](const auto& info) { return info.param.second; });

}  // namespace
}  // namespace orvel
