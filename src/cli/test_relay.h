// Test fixture: the real orvel-relay program on a free loopback port, with a temporary data
// directory and a known owner key, and a temporary HOME for the code under test.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "platform/process.h"
#include "test_paths.h"

namespace orvel::cli::testing {

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class TempTree {
 public:
  TempTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvel-cli-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class TestRelay {
 public:
  static constexpr const char* kKey = "orvel_cli-test-owner-key-0123456789abcdef";

  TestRelay() {
    platform::ProcessOptions options;
    options.argv = {std::string(ORVEL_BUILD_DIR) + "/apps/orvel-relay/orvel-relay",
                    "--listen",
                    "127.0.0.1:0",
                    "--data-dir",
                    data_.path() + "/data",
                    "--log-file",
                    LogPath()};
    options.env = {std::string("ORVEL_RELAY_API_KEY=") + kKey};
    auto proc = platform::Process::Start(options);
    if (!proc) return;
    proc_ = *proc;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end && !proc_->TryWait()) {
      const std::string log = ReadText(LogPath());
      const auto at = log.find("\"msg\":\"listening\"");
      if (at != std::string::npos) {
        const auto addr = log.find("\"addr\":\"127.0.0.1:", at);
        if (addr != std::string::npos) {
          port_ = std::stoi(log.substr(addr + 18));
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~TestRelay() {
    if (proc_) {
      (void)proc_->Terminate();
      if (!proc_->WaitFor(std::chrono::seconds(20))) (void)proc_->Kill();
      proc_->Wait();
    }
  }
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  bool Ok() const { return port_ != 0; }
  // SIGSTOP makes the relay stop answering anything, pings included, with its sockets open.
  void Signal(int sig) { (void)proc_->SignalLeader(sig); }
  int Port() const { return port_; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string ApiUrl() const { return Base() + "/api"; }
  std::string LogPath() const { return data_.path() + "/relay.log"; }
  std::string Log() const { return ReadText(LogPath()); }

 private:
  TempTree data_;
  std::shared_ptr<platform::Process> proc_;
  int port_ = 0;
};

// HOME pointed at a fresh directory for the life of the object.
class TempHome {
 public:
  TempHome() {
    if (const char* old = ::getenv("HOME")) old_ = old;
    ::setenv("HOME", dir_.path().c_str(), 1);
  }
  ~TempHome() { ::setenv("HOME", old_.c_str(), 1); }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return dir_.path(); }
  std::string Orvel(const std::string& name) const { return dir_.path() + "/.orvel/" + name; }
  void SignIn(const std::string& api_url, const std::string& key) const {
    WriteText(Orvel("config.json"), "{\"apiUrl\":\"" + api_url + "\",\"apiKey\":\"" + key + "\"}");
  }

 private:
  TempTree dir_;
  std::string old_;
};

}  // namespace orvel::cli::testing
