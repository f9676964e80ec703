// cmake/BuildInfo.cmake in script mode: the commit it records for different source trees, and
// that an unchanged result leaves the generated file untouched (so nothing recompiles).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include "test_paths.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string shellWord(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command line; returns its standard output, or fails the test.
std::string sh(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "popen failed";
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int status = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << out;
  return out;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class BuildInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvel-buildinfo-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    out_ = dir_ / "build_info.cpp";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // What the build's custom target does for a source tree.
  void Generate(const fs::path& source) {
    sh(std::string(CMAKE_PROGRAM) + " -DSOURCE_DIR=" + shellWord(source.string()) +
       " -DVERSION=0.18.1 -DOUTPUT=" + shellWord(out_.string()) + " -P " +
       shellWord(std::string(ORVEL_SOURCE_DIR) + "/cmake/BuildInfo.cmake"));
  }

  // A git repository with one commit; returns the full hash of HEAD.
  std::string MakeRepo(const fs::path& path) {
    fs::create_directories(path);
    const std::string git = "git -C " + shellWord(path.string());
    sh(git + " init -q");
    sh(git + " -c user.name=t -c user.email=t@example.com commit -q --allow-empty -m first");
    std::string head = sh(git + " rev-parse HEAD");
    return head.substr(0, head.find('\n'));
  }

  fs::path dir_;
  fs::path out_;
};

TEST_F(BuildInfoTest, RecordsTheVersionAndTheShortCommitOfTheSourceTree) {
  const std::string head = MakeRepo(dir_ / "src");
  Generate(dir_ / "src");
  std::string text = readFile(out_);
  EXPECT_THAT(text, HasSubstr("kBuildVersion[] = \"0.18.1\";"));
  EXPECT_THAT(text, HasSubstr("kBuildCommit[] = \"" + head.substr(0, 8) + "\";"));
}

TEST_F(BuildInfoTest, OutsideACheckoutTheCommitIsZeros) {
  fs::create_directories(dir_ / "plain");
  Generate(dir_ / "plain");
  EXPECT_THAT(readFile(out_), HasSubstr("kBuildCommit[] = \"00000000\";"));

  // A source tree unpacked inside some other checkout does not take that checkout's commit.
  MakeRepo(dir_ / "outer");
  fs::create_directories(dir_ / "outer" / "unpacked");
  Generate(dir_ / "outer" / "unpacked");
  EXPECT_THAT(readFile(out_), HasSubstr("kBuildCommit[] = \"00000000\";"));
}

TEST_F(BuildInfoTest, UnchangedContentLeavesTheFileUntouched) {
  MakeRepo(dir_ / "src");
  Generate(dir_ / "src");
  // Back-date the file: a rewrite would give it the current time again.
  timespec old_times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, out_.c_str(), old_times, 0), 0);
  Generate(dir_ / "src");
  struct stat st {};
  ASSERT_EQ(stat(out_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000);

  // A new commit changes the content, and the file is written.
  sh("git -C " + shellWord((dir_ / "src").string()) +
     " -c user.name=t -c user.email=t@example.com commit -q --allow-empty -m second");
  Generate(dir_ / "src");
  ASSERT_EQ(stat(out_.c_str(), &st), 0);
  EXPECT_NE(st.st_mtim.tv_sec, 1000);
}

}  // namespace
