// The hub: every live relay link, the calls the relay has sent over them, and the SSH
// endpoint sessions that receive "ssh/output".
//
// One link per remote: attaching a new link closes and replaces the old one. Calls carry ids
// of the relay's own making ("r<n>" strings) and a response is matched only when it arrives on
// the link the call went out on, so a remote can answer nothing but its own calls.
// The store writes that links cause (last contact, handshake and update details) go to the
// database thread and are not waited for, so a busy database never holds up a link.
// With a bus (JoinCluster) the hub is one node of a multi-node relay: each link takes the
// remote's lease in the store, one generation past the last, and announces it; a node whose
// link is older closes it. Calls for a remote linked to another node travel over the bus to
// the holder and back, and "ssh/output" for a session on another node follows on the
// session's subject.
// Thread safety: all methods may be called from any thread. Callbacks and writer methods run
// without the hub's lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/logger.h"
#include "core/result.h"
#include "jsonrpc/jsonrpc.h"
#include "relayserver/bus.h"
#include "relayserver/db_thread.h"
#include "relayserver/limits.h"
#include "relayserver/log_limiter.h"
#include "relayserver/store.h"

namespace orvel::relayserver {

// The sending half of one WebSocket link, implemented by the server. Both methods queue work
// and return at once.
class LinkWriter {
 public:
  virtual ~LinkWriter() = default;
  virtual void SendText(std::string frame) = 0;
  virtual void Close() = 0;
  // Closes the link because a newer link of the same remote took its place, telling the peer
  // so (close reason jsonrpc::kLinkReplaced): it must not take its place back at once.
  virtual void CloseReplaced() { Close(); }
};

// Receives the SSH byte stream of one relay-side session.
class SshSink {
 public:
  virtual ~SshSink() = default;
  virtual void Output(std::string bytes) = 0;
};

// A response from the remote, or an error when none came (offline, link lost, time-out).
using CallCallback = std::function<void(Result<jsonrpc::JsonRpcResponse>)>;

class Hub {
 public:
  using Clock = std::chrono::steady_clock;

  // Store writes are posted to db and may run after the hub is gone. Requires: store outlives
  // every job posted (stop or flush db before closing it).
  Hub(Store& store, DbThread& db, std::shared_ptr<Logger> log, Clock::duration call_timeout,
      std::size_t links_per_account = RelayLimits{}.links_per_account);

  // Whether the remote's account may connect it: a remote that is online already (the link
  // would be replaced) always may; otherwise the account must be under its link quota.
  bool MayAttach(const RemoteRecord& remote) const;
  // Makes this the remote's live link, closing any older one; returns the link's id.
  std::uint64_t Attach(const RemoteRecord& remote, std::shared_ptr<LinkWriter> writer);
  // Ends the link if it is still the remote's live one and fails its outstanding calls.
  void Detach(const std::string& remote_id, std::uint64_t link);
  // Handles one text frame that arrived on the link.
  void OnFrame(const std::string& remote_id, std::uint64_t link, std::string_view frame);
  // Closes the remote's live link, if any (the remote was deleted).
  void Disconnect(std::string_view remote_id);
  void CloseAll();
  // Forgets every link, call and session without touching the writers' connections (their
  // event loop is gone); outstanding calls fail.
  void DropAll();

  // Sends a request to the remote; cb runs exactly once, possibly before Call returns.
  // params is compact JSON as json::Write gives it, or empty; it goes out as it is. A zero
  // timeout uses the hub's default.
  void Call(std::string_view remote_id, std::string_view method, std::string params,
            CallCallback cb, Clock::duration timeout = {});
  // Fails the calls whose time is up. The server calls this about once a second.
  void ExpireCalls(Clock::time_point now = Clock::now());

  bool IsOnline(std::string_view remote_id) const;
  std::size_t OnlineCount() const;
  // The tool names the remote reported through "tools/list" on this link, once known.
  std::optional<std::vector<std::string>> Tools(std::string_view remote_id) const;

  void AddSshSession(const std::string& remote_id, const std::string& session_id,
                     std::weak_ptr<SshSink> sink);
  void RemoveSshSession(const std::string& remote_id, const std::string& session_id);

  // Makes this hub the node named node of a multi-node relay joined by bus. Call once, before
  // the first link. IsOnline and Tools then read leases from the store: call them only where
  // store statements may run (the database thread).
  Status JoinCluster(std::shared_ptr<Bus> bus, std::string node);
  // Leaves the bus: nothing arrives from it after this returns. Stop calls it.
  void LeaveCluster();
  // Extends the leases of this node's links, and closes links whose lease another node took.
  // The server calls this every few seconds.
  void RenewLeases();
  // The bus lost (false) or regained (true) its connection: calls waiting on it fail.
  void OnBusState(bool connected);
  // How long a lease lasts unless renewed, and how often the server renews them.
  static constexpr auto kLeaseTime = std::chrono::seconds(30);
  static constexpr auto kLeaseRenewal = std::chrono::seconds(10);

 private:
  struct Link {
    std::uint64_t id = 0;
    std::shared_ptr<LinkWriter> writer;
    std::string account_id;
    std::optional<std::vector<std::string>> tools;
    bool tools_asked = false;        // a "tools/list" is out and unanswered
    std::int64_t generation = 0;     // of the lease, once taken (multi-node only)
    std::uint64_t subscription = 0;  // to the remote's subject on the bus, once made
  };
  // A call sent over the bus to the node holding the remote's link.
  struct Forwarded {
    std::string remote_id;
    std::string method;
    Clock::time_point deadline;
    CallCallback cb;
    std::string node;  // the node that took it, once it said so
  };
  struct Pending {
    std::string remote_id;
    std::uint64_t link = 0;
    std::string method;
    Clock::time_point deadline;
    CallCallback cb;
  };

  void HandleNotification(const std::string& remote_id, std::uint64_t link, std::string_view method,
                          std::string_view params);
  void HandleResponse(const std::string& remote_id, std::uint64_t link, std::string_view frame);
  void reply(const std::string& remote_id, std::uint64_t link,
             const jsonrpc::JsonRpcResponse& response);
  void RefreshTools(const std::string& remote_id, std::uint64_t link);
  // Queues a store write; a failure is logged with what.
  void write(std::string what, std::string remote_id, std::move_only_function<Status(Store&)> op);
  void touch(const std::string& remote_id);
  // Removes and returns the calls that went out on the link.
  std::vector<Pending> TakePendingLocked(const std::string& remote_id, std::uint64_t link);
  // Sends the call over the link here, never over the bus; false when there is no link here,
  // and then params and cb are left as they were.
  bool callLocal(std::string_view remote_id, std::string_view method, std::string& params,
                 CallCallback& cb, Clock::duration timeout);
  // Multi-node pieces (hub_cluster.cpp).
  void forward(std::string_view remote_id, std::string_view method, std::string params,
               CallCallback cb, Clock::duration timeout);
  void takeLease(const RemoteRecord& remote, std::uint64_t link);
  void leaseTaken(const std::string& remote_id, std::uint64_t link, std::int64_t generation);
  void dropLease(const std::string& remote_id, std::int64_t generation, std::uint64_t subscription);
  void onRemoteRequest(const std::string& remote_id, BusMessage m);
  void onReply(BusMessage m);
  void onLease(BusMessage m);
  void recordTools(const std::string& remote_id, std::uint64_t link,
                   const std::vector<std::string>& tools);
  void publishSsh(const std::string& remote_id, const std::string& session_id, std::string bytes);
  // Asks each node that took calls of ours whether it is still there; a node that is not
  // (the bus answers that nobody listens) fails them.
  void checkNodes(Clock::time_point now);
  // Fails the forwarded calls for the remote that a node other than holder took.
  void failOrphans(const std::string& remote_id, const std::string& holder);
  std::optional<Lease> leaseElsewhere(std::string_view remote_id) const;
  bool clustered() const;

  // Remotes whose contact write is queued and not started yet. Shared with the queued jobs,
  // which may run after the hub is gone.
  struct Touches {
    std::mutex mu;
    std::set<std::string, std::less<>> queued;  // guarded by mu
  };

  Store& store_;
  DbThread& db_;
  const std::shared_ptr<Touches> touches_ = std::make_shared<Touches>();
  std::shared_ptr<Logger> log_;
  // What a remote can repeat at will (malformed frames, time-outs) is logged through this.
  LogLimiter warn_;
  const Clock::duration call_timeout_;
  const std::size_t links_per_account_;

  mutable std::mutex mu_;
  std::map<std::string, Link, std::less<>> links_;    // guarded by mu_
  std::unordered_map<std::string, Pending> pending_;  // by raw id; guarded by mu_
  std::map<std::pair<std::string, std::string>, std::weak_ptr<SshSink>> ssh_;  // guarded by mu_
  std::map<std::string, std::size_t, std::less<>> account_links_;              // guarded by mu_
  std::uint64_t next_link_ = 0;                                                // guarded by mu_
  std::uint64_t next_call_ = 0;                                                // guarded by mu_

  // Multi-node state; bus_ and node_ are set once by JoinCluster.
  std::shared_ptr<Bus> bus_;
  std::string node_;
  std::vector<std::uint64_t> bus_subscriptions_;                       // guarded by mu_
  std::unordered_map<std::string, Forwarded> forwarded_;               // by token; guarded by mu_
  std::map<std::string, std::int64_t, std::less<>> newest_elsewhere_;  // guarded by mu_
  std::map<std::pair<std::string, std::string>, std::uint64_t> ssh_subs_;  // guarded by mu_
  Clock::time_point nodes_checked_;                                        // guarded by mu_
};

}  // namespace orvel::relayserver
