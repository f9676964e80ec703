#include "core/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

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

TEST(Logger, WritesMembersInOrderWithTypedAttributes) {
  const std::string line = Logger::FormatLine(
      LogLevel::kWarn, "websocket disconnected",
      {{"error", Error("dial websocket: refused <x>")},
       {"reconnectIn", "2s"},
       {"sshPort", 40123},
       {"connected", true},
       {"capabilities", std::vector<std::string>{"files", "shell"}}});
  const std::regex re(
      R"re(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)","level":"WARN","msg":"websocket disconnected",)re"
      R"re("error":"dial websocket: refused \\u003cx\\u003e","reconnectIn":"2s","sshPort":40123,"connected":true,"capabilities":\["files","shell"\]\})re");
  EXPECT_TRUE(std::regex_match(line, re)) << line;
  // Trailing zeros of the fraction are dropped.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(:\d\d(\.\d+)?(Z|[+-]))")));
  if (m[1].matched) {
    EXPECT_NE(m[1].str().back(), '0');
  }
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
  struct stat st{};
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
        for (int i = 0; i < 200; ++i) logger->Info("tick", {{"payload", std::string(500, 'a' + t)}});
      });
    }
    for (auto& th : threads) th.join();
  }
  std::ifstream in(log);
  std::string line;
  int lines = 0;
  const std::regex re(R"(\{"time":"[^"]+","level":"INFO","msg":"tick","payload":"([a-h])\1{499}"\})");
  while (std::getline(in, line)) {
    ++lines;
    ASSERT_TRUE(std::regex_match(line, re)) << line.substr(0, 120);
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
