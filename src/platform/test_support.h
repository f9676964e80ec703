// Helpers for the platform tests: a temporary directory removed at the end, small file
// accessors and a bounded wait for something another process or thread does.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orvel::platform::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvel-platform-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path/rel, with the system's own separator ("a/b" gives "DIR\\a\\b" on Windows), the way
  // the code under test spells the paths it builds.
  std::string Abs(const std::string& rel) const {
#ifdef _WIN32
    std::string out = path_ + "\\" + rel;
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
#else
    return path_ + "/" + rel;
#endif
  }

  void Put(const std::string& rel, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(Abs(rel)).parent_path());
    std::ofstream(Abs(rel), std::ios::binary) << content;
  }
  std::string Get(const std::string& rel) const {
    std::ifstream in(Abs(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void Mkdir(const std::string& rel) const { std::filesystem::create_directories(Abs(rel)); }
  // Names in `rel` (sorted), to spot temporary files left behind.
  std::vector<std::string> Names(const std::string& rel = "") const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(rel.empty() ? path_ : Abs(rel))) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

// Whether files carry POSIX permission bits (Windows has only a read-only flag).
inline bool FilesHaveModeBits() {
#ifdef _WIN32
  return false;
#else
  return true;
#endif
}

// The environment variable HomeDir() reads first: HOME, or USERPROFILE on Windows.
inline const char* HomeVariable() {
#ifdef _WIN32
  return "USERPROFILE";
#else
  return "HOME";
#endif
}

// Whether this system lets the test create symbolic links (wine 8 does not implement them).
inline bool CanCreateSymlinks() {
  const auto dir = std::filesystem::temp_directory_path();
  const auto link = dir / ("orvel-link-probe-" + std::to_string(std::rand()));
  std::error_code ec;
  std::filesystem::create_directory_symlink(dir, link, ec);
  if (ec) return false;
  std::filesystem::remove(link, ec);
  return true;
}

// Polls pred until it holds or a generous limit passes; the limit only turns a hang into a
// failure, it measures nothing.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace orvel::platform::testing
