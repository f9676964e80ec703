// The embedded SSH server: listens on a loopback port chosen by the system and serves command,
// interactive-terminal and local-forwarding channels for the connections the bridge dials.
//
// Only connections whose source port the bridge registered with the PeerGate beforehand are
// served; every other connection is closed before a byte of SSH is sent. The accept loop and
// each served connection get a thread of their own from the executor (StartThread, bounded);
// a session, its channels and its children belong to that thread. A connection that finds
// the bound reached is closed at once and logged at WARN.
// Thread safety: Port and Peers may be called from any thread; Close from one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "core/executor.h"
#include "core/logger.h"
#include "core/result.h"

namespace orvel::ssh {

// The source ports of loopback connections the bridge is about to make to the server.
// Thread safety: all methods may be called from any thread.
class PeerGate {
 public:
  void Allow(std::uint16_t port);
  void Revoke(std::uint16_t port);
  // True (and forgets the port) when port was allowed: each registration admits one connection.
  bool Admit(std::uint16_t port);

 private:
  std::mutex mu_;
  std::unordered_set<std::uint16_t> ports_;  // guarded by mu_
};

class SshServer {
 public:
  // Loads the host key at host_key_path, or creates one there when the file cannot be read,
  // then starts listening on 127.0.0.1 with a port chosen by the system. Errors:
  // "parse host key: ...", "generate host key: ...", "create key directory: ...",
  // "marshal host key: ...", "write host key: ...", "listen ssh: ...".
  // Requires: executor outlives the server.
  static Result<std::unique_ptr<SshServer>> NewSshServer(std::shared_ptr<Logger> log,
                                                         const std::string& host_key_path,
                                                         Executor& executor);

  ~SshServer();  // Close()
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  int Port() const;
  std::shared_ptr<PeerGate> Peers() const;

  // Stops listening and ends every open connection (their children are killed). Idempotent.
  Status Close();

  class Impl;

 private:
  explicit SshServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvel::ssh
