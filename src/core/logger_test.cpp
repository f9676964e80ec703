#include "core/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/json.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/orvel-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Member names in order and the raw text of each value.
std::vector<std::pair<std::string, std::string>> Members(const std::string& line) {
  std::vector<std::pair<std::string, std::string>> out;
  auto members = json::ScanObject(line);
  EXPECT_TRUE(members.has_value()) << line;
  if (members) {
    for (const auto& m : *members) out.emplace_back(m.key, std::string(m.raw));
  }
  return out;
}

TEST(Logger, WritesMembersInOrderWithTypedAttributes) {
  const std::string line =
      Logger::FormatLine(LogLevel::kWarn, "websocket disconnected",
                         {{"error", Error("dial websocket: refused <x>")},
                          {"reconnectIn", "2s"},
                          {"sshPort", 40123},
                          {"connected", true},
                          {"capabilities", std::vector<std::string>{"files", "shell"}}});
  const auto m = Members(line);
  ASSERT_EQ(m.size(), 8u) << line;
  const std::vector<std::pair<std::string, std::string>> rest(m.begin() + 1, m.end());
  EXPECT_EQ(rest, (std::vector<std::pair<std::string, std::string>>{
                      {"level", R"("WARN")"},
                      {"msg", R"("websocket disconnected")"},
                      {"error", R"("dial websocket: refused \u003cx\u003e")"},
                      {"reconnectIn", R"("2s")"},
                      {"sshPort", "40123"},
                      {"connected", "true"},
                      {"capabilities", R"(["files","shell"])"}}));
  // RFC 3339 with up to nine fraction digits, trailing zeros dropped, and the zone.
  EXPECT_EQ(m[0].first, "time");
  EXPECT_THAT(
      m[0].second,
      ::testing::MatchesRegex(
          R"re("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{0,8}[1-9])?)re"
          R"re((Z|[+-][0-9]{2}:[0-9]{2})")re"));
}

TEST(Logger, CreatesDirectoryAndFileWithModesAndAppends) {
  TempDir tmp;
  const fs::path log = tmp.path() / "state" / "daemon.log";
  const mode_t old = umask(0);
  {
    auto logger = Logger::Open(log.string(), false);
    logger->Info("first");
  }
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(log.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  {
    auto logger = Logger::Open(log.string(), false);
    logger->Error("second", {{"n", 1}});
  }
  const std::string text = ReadAll(log);
  EXPECT_NE(text.find("\"level\":\"INFO\",\"msg\":\"first\"}\n"), std::string::npos);
  EXPECT_NE(text.find("\"level\":\"ERROR\",\"msg\":\"second\",\"n\":1}\n"), std::string::npos);
  EXPECT_LT(text.find("first"), text.find("second"));
}

TEST(Logger, LinesFromManyThreadsNeverInterleave) {
  TempDir tmp;
  const fs::path log = tmp.path() / "daemon.log";
  {
    auto logger = Logger::Open(log.string(), false);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i)
          logger->Info("tick", {{"payload", std::string(500, 'a' + t)}});
      });
    }
    for (auto& th : threads) th.join();
  }
  std::ifstream in(log);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    const auto m = Members(line);
    ASSERT_EQ(m.size(), 4u) << line.substr(0, 120);
    EXPECT_EQ(m[2].second, R"("tick")");
    const std::string& payload = m[3].second;
    ASSERT_EQ(payload.size(), 502u) << line.substr(0, 120);
    EXPECT_EQ(payload.find_first_not_of(payload[1], 1), 501u) << line.substr(0, 120);
  }
  EXPECT_EQ(lines, 1600);
}

TEST(Logger, UnopenableFileStillLogsToOtherOutputs) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto logger = Logger::Open("/proc/forbidden/daemon.log", false);
  logger->Info("dropped");  // no output at all: must not crash
  auto piped = Logger::ForFds({fds[1]});
  piped->Info("kept");
  char buf[256] = {};
  ASSERT_GT(read(fds[0], buf, sizeof buf - 1), 0);
  EXPECT_NE(std::string(buf).find("\"msg\":\"kept\""), std::string::npos);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace orvel
