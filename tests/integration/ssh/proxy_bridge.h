// ProxyBridge: stands in for the relay in SSH tests and benchmarks. Each connection on a unix
// socket (made by ssh_test_proxy, the ssh client's ProxyCommand) becomes one bridge session:
// its bytes go to SshHandler as "ssh/data" requests, one request at a time as the relay's read
// loop would send them, and "ssh/output" notifications are written back to it.
// Thread safety: all methods may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/logger.h"
#include "ssh/handler.h"

namespace orvel::ssh::testing {

class ProxyBridge {
 public:
  // Listens on socket_path and builds the handler for the server at port.
  ProxyBridge(std::shared_ptr<Logger> log, int port, std::shared_ptr<PeerGate> peers,
              Executor& executor, std::string socket_path);
  ~ProxyBridge();

  // The ProxyCommand for the ssh client ("ssh_test_proxy" is found at proxy_path).
  std::string ProxyCommand(const std::string& proxy_path) const;

  // While down, notifications fail with "not connected", as during a relay reconnection.
  void SetRelayDown(bool down) { down_ = down; }

  // Decoded sizes of the "ssh/output" chunks of a session, in arrival order.
  std::vector<size_t> ChunkSizes(const std::string& id);
  std::string LastSessionId();

  SshHandler& handler() { return *handler_; }

 private:
  Status notify(std::string_view method, const boost::json::value& params);
  void AcceptLoop();
  void serve(int fd, std::string id);

  std::string socket_path_;
  int listen_fd_ = -1;
  std::atomic<bool> down_{false};
  std::atomic<bool> closing_{false};
  std::unique_ptr<SshHandler> handler_;
  std::mutex handle_mu_;  // one request at a time, in arrival order

  std::mutex mu_;
  std::map<std::string, int> clients_;                 // guarded by mu_
  std::map<std::string, std::vector<size_t>> chunks_;  // guarded by mu_
  std::string last_id_;                                // guarded by mu_
  std::vector<std::thread> threads_;                   // guarded by mu_
  int next_id_ = 0;                                    // guarded by mu_
  std::thread accept_thread_;
};

// A loopback TCP port that was free a moment ago (for clients that need a port number).
int FreeLoopbackPort();

}  // namespace orvel::ssh::testing
