// The real `orvel connect` run as a child of the test against a FakeRelay, in environment mode
// with its own HOME, workspace and health port. Its output is drained on a thread (a daemon
// that is not headless logs to standard output, and a full pipe would stall it) and kept for
// failure messages.
// Thread safety: one test thread drives it; the output reader runs on its own thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.h"
#include "platform/process.h"
#include "tests/fakes/fake_relay.h"

namespace orvel::fakes {

// A loopback TCP port that was free a moment ago.
int FreePort();

// The orvel program of this build.
std::string OrvelBinary();

struct DaemonOptions {
  std::string home;       // required; HOME of the daemon
  std::string workspace;  // ORVEL_WORKSPACE; empty leaves it unset
  std::string remote_id = "remote-1";
  std::string secret = "secret-1";
  std::vector<std::string> args = {"connect"};
  std::vector<std::string> env;  // further NAME=value entries (PATH, ORVEL_MAX_FILE_SIZE, ...)
};

class DaemonUnderTest {
 public:
  // Starts the daemon and waits until it has connected to the relay.
  static Result<std::unique_ptr<DaemonUnderTest>> Start(FakeRelay& relay,
                                                        const DaemonOptions& options);
  // Kills the daemon if it still runs and joins the output reader.
  ~DaemonUnderTest();

  // SIGTERM, then waits up to `limit` (SIGKILL after it). The status of the daemon.
  platform::ExitStatus Stop(std::chrono::seconds limit = std::chrono::seconds(30));

  // The text of a tool call's result, or "error <code>: <message>"; empty arguments are left
  // out of the params.
  std::string CallTool(std::string_view name, std::string_view arguments,
                       std::chrono::seconds limit = std::chrono::seconds(60));

  platform::Process& process() { return *process_; }
  int health_port() const { return health_port_; }
  std::string Output();

 private:
  DaemonUnderTest() = default;
  FakeRelay* relay_ = nullptr;
  std::shared_ptr<platform::Process> process_;
  int health_port_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::string output_;  // guarded by mu_
  bool stopped_ = false;
};

}  // namespace orvel::fakes
