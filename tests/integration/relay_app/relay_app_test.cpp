#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/process.h"
#include "test_paths.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class RelayApp : public ::testing::TestWithParam<std::pair<int, std::string>> {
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

  std::string data_dir_;
  std::string err_;
};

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
