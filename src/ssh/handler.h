// SshHandler: the bridge between the relay's "ssh/" requests and the embedded SSH server.
//
// Each relay-side session becomes one TCP connection to the server on 127.0.0.1; bytes from
// "ssh/data" are written into it, and everything the server writes goes back as "ssh/output"
// notifications, read by one thread per session in chunks of at most 32768 bytes. Sessions
// outlive the request that opened them and the relay connection.
// Thread safety: Handle may be called from any thread (the relay calls it from one read loop,
// in arrival order); the session table is guarded by mu_.
#pragma once

#include <boost/json/value.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/logger.h"
#include "core/result.h"
#include "jsonrpc/jsonrpc.h"
#include "relay/notification.h"

namespace orvel::ssh {

class PeerGate;

using relay::NotificationSender;

inline constexpr std::size_t kOutputChunk = 32768;

class SshHandler {
 public:
  // peers is the server's gate: every connection the bridge dials is registered there first.
  // Requires: peers is not null.
  SshHandler(std::shared_ptr<Logger> log, int ssh_port, NotificationSender notify,
             std::shared_ptr<PeerGate> peers);
  // Ends every session and waits for the read loops (the daemon's exit would end them anyway).
  ~SshHandler();
  SshHandler(const SshHandler&) = delete;
  SshHandler& operator=(const SshHandler&) = delete;

  // Answers "ssh/open", "ssh/data" and "ssh/close"; every other method is -32601.
  std::optional<jsonrpc::JsonRpcResponse> Handle(const Context& ctx,
                                                 const jsonrpc::JsonRpcRequest& req);
  // Handle as the router's handler for the "ssh" namespace; the handler must outlive it.
  jsonrpc::MessageHandler AsMessageHandler();

  // Number of sessions in the table.
  std::size_t SessionCount();

 private:
  struct Conn;
  struct Session {
    std::shared_ptr<Conn> conn;
    Context cancel;
  };

  jsonrpc::JsonRpcResponse handleOpen(const jsonrpc::JsonRpcRequest& req);
  jsonrpc::JsonRpcResponse handleData(const jsonrpc::JsonRpcRequest& req);
  jsonrpc::JsonRpcResponse handleClose(const jsonrpc::JsonRpcRequest& req);
  Result<std::shared_ptr<Conn>> dial();
  void readLoop(Context ctx, std::string id, std::shared_ptr<Conn> conn);
  void startLoop(Context ctx, std::string id, std::shared_ptr<Conn> conn);
  void reapLoops();
  static void endSession(const Session& s);

  std::shared_ptr<Logger> log_;
  int ssh_port_;
  NotificationSender notify_;
  std::shared_ptr<PeerGate> peers_;

  std::mutex mu_;
  std::map<std::string, Session> sessions_;  // guarded by mu_

  struct Loop {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    // Only to end a running loop: a finished loop no longer keeps its connection open.
    std::weak_ptr<Conn> conn;
  };
  std::mutex loops_mu_;
  std::vector<Loop> loops_;  // guarded by loops_mu_
};

}  // namespace orvel::ssh
