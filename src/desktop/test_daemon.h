// A stand-in for `orvel` in a folder of its own: a shell script that appends every argument
// list it gets to calls.log, and, for "connect", runs until SIGTERM (noting "term") or, in
// stubborn mode, ignores SIGTERM. "setup" writes a registration into remote.json, or sleeps
// with setup_hangs.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/test_support.h"

namespace orvel::desktop::testing {

struct FakeDaemonOptions {
  bool stubborn = false;     // ignores SIGTERM
  bool setup_hangs = false;  // "setup" never ends by itself
};

class FakeDaemon {
 public:
  explicit FakeDaemon(FakeDaemonOptions options = {}) {
    // The SIGTERM disposition is set before the call is logged, so once a test sees
    // "connect --headless" in the log, a stop request can no longer kill the shell unnoted.
    std::string connect_trap =
        options.stubborn ? "trap '' TERM" : "trap 'echo term >> \"$log\"; exit 0' TERM";
    std::string setup_body =
        options.setup_hangs
            ? "sleep 30"
            : "echo '  registering'; mkdir -p \"$HOME/.orvel\"; "
              "printf '{\"relayUrl\":\"ws://r\",\"remoteId\":\"new-id\",\"secret\":\"s\","
              "\"workspace\":\"%s\"}' \"$4\" > \"$HOME/.orvel/remote.json\"; echo '  done'";
    dir_.Put("orvel",
             "#!/bin/sh\nlog=\"$(dirname \"$0\")/calls.log\"\n"
             "[ \"$1\" = connect ] && " +
                 connect_trap +
                 "\n"
                 "echo \"$*\" >> \"$log\"\n"
                 "case \"$1\" in\n  connect) while :; do sleep 0.05; done;;\n  setup) " +
                 setup_body + ";;\nesac\nexit 0\n");
    std::filesystem::permissions(Path(), std::filesystem::perms(0755));
  }

  std::string Dir() const { return dir_.path(); }
  std::string Path() const { return dir_.Abs("orvel"); }
  std::string MissingPath() const { return dir_.Abs("missing/orvel"); }
  // Every argument list the fake got so far, in order ("term" for a SIGTERM received).
  std::vector<std::string> Calls() const {
    std::vector<std::string> lines;
    std::istringstream in(dir_.Get("calls.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  platform::testing::TempDir dir_;
};

}  // namespace orvel::desktop::testing
