// Test helpers for the terminal path through the real daemon: RelayTerminals plays the relay's
// terminal side on top of FakeRelay, and DaemonProcess runs `orvel connect --headless` against
// that relay with a HOME of its own.
// Thread safety: RelayTerminals runs its own threads; construct and destroy on one thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/fake_relay.h"

namespace orvel::ssh::testing {

// Each connection on a unix socket (from ssh_test_proxy) becomes a session whose bytes are sent
// as "ssh/data" requests, and the daemon's "ssh/output" notifications are written back to the
// connection of their session.
class RelayTerminals {
 public:
  RelayTerminals(fakes::FakeRelay& relay, std::string path);
  ~RelayTerminals();
  std::string ProxyCommand() const;

 private:
  void AcceptLoop();
  void serve(int fd, std::string id);
  void OutputLoop();

  fakes::FakeRelay& relay_;
  std::string path_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread accept_, output_;
  std::mutex mu_;
  std::map<std::string, int> clients_;  // guarded by mu_
  std::vector<std::thread> threads_;    // guarded by mu_
  int next_ = 0;                        // guarded by mu_
};

// `orvel connect --headless` with HOME=home and the relay's settings in its environment.
class DaemonProcess {
 public:
  // env: further NAME=value entries.
  DaemonProcess(const std::string& home, const std::string& workspace,
                const fakes::FakeRelay& relay, std::vector<std::string> env = {});
  ~DaemonProcess();  // Stop()
  bool started() const { return pid_ > 0; }
  // SIGTERM, then waits; the exit status (128 + signal when a signal ended it, -1 if never
  // started). An orderly stop is 0.
  int Stop();

 private:
  pid_t pid_ = -1;
};

}  // namespace orvel::ssh::testing
