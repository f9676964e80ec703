// SshHandler: the bridge between the relay's "ssh/" requests and the embedded SSH server.
//
// Each relay-side session becomes one TCP connection to the server on 127.0.0.1; bytes from
// "ssh/data" are written into it, and everything the server writes goes back as "ssh/output"
// notifications in chunks of at most 32768 bytes. Sessions outlive the request that opened
// them and the relay connection.
//
// Requests are taken in without waiting for their connection: each session id has its own
// SerialQueue on the executor, so one session's requests run in arrival order while a write
// that the server does not take holds up neither the relay's read loop nor other sessions.
// Output is read by pool tasks that one poller thread starts when a connection has data; the
// same thread ends the sessions of a lost relay link and idle ones (SshBridgeLimits).
// Thread safety: Dispatch and Handle may be called from any thread; requests of one session
// keep the order of the calls. The session table is guarded by mu_.
#pragma once

#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/executor.h"
#include "core/logger.h"
#include "core/result.h"
#include "jsonrpc/jsonrpc.h"
#include "relay/notification.h"

namespace orvel::platform {
class Poller;
}

namespace orvel::ssh {

class PeerGate;

using relay::NotificationSender;
// Sends the response of a request after its handler has returned (the relay client's
// SendResponse).
using ResponseSender = std::function<Status(const jsonrpc::JsonRpcResponse&)>;

inline constexpr std::size_t kOutputChunk = 32768;

// When the bridge ends sessions on its own. The defaults are the production values; tests
// shorten them.
struct SshBridgeLimits {
  // After the relay link is lost, a session the relay does not resume (with a request for it)
  // within this time is ended: its relay side went with the link.
  std::chrono::milliseconds link_grace = std::chrono::minutes(5);
  // A session with no request and no output for this long is ended.
  std::chrono::milliseconds idle = std::chrono::hours(1);
};

class SshHandler {
 public:
  using Reply = std::move_only_function<void(jsonrpc::JsonRpcResponse)>;

  // peers is the server's gate: every connection the bridge dials is registered there first.
  // With respond, Handle answers through it and returns nothing, so the caller never waits
  // for a connection; without, Handle waits for the answer and returns it.
  // Requires: peers is not null; executor outlives the handler.
  SshHandler(std::shared_ptr<Logger> log, int ssh_port, NotificationSender notify,
             std::shared_ptr<PeerGate> peers, Executor& executor, ResponseSender respond = {},
             SshBridgeLimits limits = {});
  // Ends every session, waits for the queued requests and the output readers.
  ~SshHandler();
  SshHandler(const SshHandler&) = delete;
  SshHandler& operator=(const SshHandler&) = delete;

  // Takes "ssh/open", "ssh/data" and "ssh/close" in and calls reply once with the answer:
  // at once for requests that touch no connection (bad params, unknown methods, unknown
  // sessions), otherwise from the session's queue once the work is done.
  void Dispatch(const jsonrpc::JsonRpcRequest& req, Reply reply);
  std::optional<jsonrpc::JsonRpcResponse> Handle(const Context& ctx,
                                                 const jsonrpc::JsonRpcRequest& req);
  // Handle as the router's handler for the "ssh" namespace; the handler must outlive it.
  jsonrpc::MessageHandler AsMessageHandler();

  // Number of sessions in the table.
  std::size_t SessionCount();

  // The relay link has gone: every session open now must be resumed by a request on a later
  // link within the grace time, or it is ended.
  void LinkLost();

 private:
  struct Conn;
  struct Reader;
  using Clock = std::chrono::steady_clock;
  struct Session {
    std::shared_ptr<Conn> conn;
    Context cancel;
    std::optional<Clock::time_point> orphaned;  // when its link was lost, until it is resumed
  };
  // The queue of one session id, kept while requests are queued or the session is open.
  struct Lane {
    explicit Lane(Executor& executor) : queue(executor) {}
    int pending = 0;  // guarded by mu_; declared first, so it outlives the queue's last task
    SerialQueue queue;
  };

  jsonrpc::JsonRpcResponse HandleOpen(const jsonrpc::JsonRpcRequest& req, const std::string& id);
  jsonrpc::JsonRpcResponse HandleData(const jsonrpc::JsonRpcRequest& req, const std::string& id,
                                      std::string data);
  jsonrpc::JsonRpcResponse HandleClose(const jsonrpc::JsonRpcRequest& req, const std::string& id);
  Result<std::shared_ptr<Conn>> dial();
  void SweepLanesLocked();
  Status StartReader(Context ctx, const std::string& id, std::shared_ptr<Conn> conn);
  Status EnsurePollThreadLocked();
  void PollLoop();
  void ReadOnce(const std::shared_ptr<Reader>& reader);
  void EndReader(const std::shared_ptr<Reader>& reader);
  void EndAllSessions();
  static void EndSession(const Session& s);
  // Ends the sessions whose link was lost too long ago, and the idle ones.
  void SweepSessions();

  std::shared_ptr<Logger> log_;
  int ssh_port_;
  NotificationSender notify_;
  std::shared_ptr<PeerGate> peers_;
  Executor& executor_;
  ResponseSender respond_;
  SshBridgeLimits limits_;

  std::mutex mu_;
  std::map<std::string, Session> sessions_;             // guarded by mu_
  std::map<std::string, std::unique_ptr<Lane>> lanes_;  // guarded by mu_

  // Output readers: the poller reports a readable connection, a pool task reads it once.
  std::unique_ptr<platform::Poller> poller_;
  std::mutex readers_mu_;
  std::condition_variable readers_cv_;
  std::map<std::uint64_t, std::shared_ptr<Reader>> readers_;  // guarded by readers_mu_
  std::uint64_t next_reader_ = 0;                             // guarded by readers_mu_
  int reads_in_flight_ = 0;                                   // guarded by readers_mu_
  bool poll_thread_started_ = false;                          // guarded by readers_mu_
  bool poll_thread_done_ = false;                             // guarded by readers_mu_
  std::atomic<bool> stopping_{false};
};

}  // namespace orvel::ssh
