// The hub as one node of a multi-node relay: link leases in the store, calls over the bus.
//
// Subjects: "orvel.remote.<remote id>" carries calls to the node holding the remote's link
// (only that node subscribes); answers come back on "orvel.reply.<node>.<call>" (first
// {"accepted": node}, then {"response": frame} or {"error": text}); "orvel.lease.<remote id>"
// announces each new lease ({"node","generation"}); "orvel.ssh.<remote id>.<session id>"
// carries a session's output to the node whose client holds the session; each node answers
// on "orvel.node.<node>", so that others can tell it is gone when the bus says nobody does.
#include <boost/json/object.hpp>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "relayserver/hub.h"

namespace orvel::relayserver {
namespace {

namespace bj = boost::json;

// A forwarded call waits this much longer than the holder does, so that the holder's own
// time-out answer arrives first.
constexpr auto kForwardGrace = std::chrono::seconds(5);
// How often the nodes that took our calls are asked whether they are still there.
constexpr auto kNodeCheckInterval = std::chrono::seconds(2);
// Reply tokens of those questions start with this; call tokens start with "f".
constexpr std::string_view kNodeCheck = "p_";

std::string remoteSubject(std::string_view remote_id) {
  return "orvel.remote." + std::string(remote_id);
}

std::string errorPayload(std::string_view text) {
  bj::object o;
  o["error"] = text;
  return json::Write(o);
}

}  // namespace

bool Hub::clustered() const { return bus_ != nullptr; }

Status Hub::JoinCluster(std::shared_ptr<Bus> bus, std::string node) {
  if (!BusToken(node)) return Failf("node name {:?}: use letters, digits, '-' and '_'", node);
  bus_ = std::move(bus);
  node_ = std::move(node);
  auto replies = bus_->Subscribe("orvel.reply." + node_ + ".*",
                                 [this](BusMessage m) { onReply(std::move(m)); });
  if (!replies) return Fail(replies.error());
  auto leases = bus_->Subscribe("orvel.lease.*", [this](BusMessage m) { onLease(std::move(m)); });
  if (!leases) return Fail(leases.error());
  auto alive = bus_->Subscribe("orvel.node." + node_, [bus = bus_](BusMessage m) {
    if (!m.reply.empty()) (void)bus->Publish(m.reply, "{}");
  });
  if (!alive) return Fail(alive.error());
  std::lock_guard lock(mu_);
  bus_subscriptions_ = {*replies, *leases, *alive};
  return Ok();
}

void Hub::LeaveCluster() {
  if (!bus_) return;
  std::vector<std::uint64_t> subs;
  {
    std::lock_guard lock(mu_);
    subs.swap(bus_subscriptions_);
    for (auto& [id, link] : links_) {
      if (link.subscription) subs.push_back(std::exchange(link.subscription, 0));
    }
    for (auto& [key, sub] : ssh_subs_) subs.push_back(sub);
    ssh_subs_.clear();
  }
  for (auto sub : subs) bus_->Unsubscribe(sub);
}

std::optional<Lease> Hub::leaseElsewhere(std::string_view remote_id) const {
  auto lease = store_.GetLease(remote_id, std::chrono::system_clock::now());
  if (!lease) {
    log_->Error("read lease failed",
                {{"remoteId", std::string(remote_id)}, {"error", lease.error()}});
    return std::nullopt;
  }
  // A valid lease of this node without a link here is one a killed process left behind.
  if (!*lease || (*lease)->node == node_) return std::nullopt;
  return std::move(**lease);
}

void Hub::takeLease(const RemoteRecord& remote, std::uint64_t link) {
  db_.Post([this, remote_id = remote.id, link] {
    auto generation =
        store_.TakeLease(remote_id, node_, std::chrono::system_clock::now() + kLeaseTime);
    if (!generation) {
      // The link still serves calls made on this node; other nodes cannot reach it.
      log_->Error("take lease failed", {{"remoteId", remote_id}, {"error", generation.error()}});
      return;
    }
    leaseTaken(remote_id, link, *generation);
  });
}

void Hub::leaseTaken(const std::string& remote_id, std::uint64_t link, std::int64_t generation) {
  bool current = false, lost = false;
  std::shared_ptr<LinkWriter> writer;
  std::optional<std::vector<std::string>> tools;
  {
    std::lock_guard lock(mu_);
    auto it = links_.find(remote_id);
    current = it != links_.end() && it->second.id == link;
    if (current) {
      it->second.generation = generation;
      tools = it->second.tools;
      writer = it->second.writer;
      auto newer = newest_elsewhere_.find(remote_id);
      lost = newer != newest_elsewhere_.end() && newer->second > generation;
    }
  }
  if (!current) {
    // The link ended before its lease was taken.
    dropLease(remote_id, generation, 0);
    return;
  }
  if (lost) {
    log_->Info("remote link was taken over by another relay node", {{"remoteId", remote_id}});
    writer->CloseReplaced();
    Detach(remote_id, link);
    return;
  }
  if (BusToken(remote_id)) {
    auto sub = bus_->Subscribe(remoteSubject(remote_id), [this, remote_id](BusMessage m) {
      onRemoteRequest(remote_id, std::move(m));
    });
    if (!sub) {
      log_->Warn("relay bus subscription failed",
                 {{"remoteId", remote_id}, {"error", sub.error()}});
    } else {
      bool kept = false;
      {
        std::lock_guard lock(mu_);
        auto it = links_.find(remote_id);
        if (it != links_.end() && it->second.id == link) {
          it->second.subscription = *sub;
          kept = true;
        }
      }
      if (!kept) bus_->Unsubscribe(*sub);
    }
  }
  bj::object note;
  note["node"] = node_;
  note["generation"] = generation;
  if (auto st = bus_->Publish("orvel.lease." + remote_id, json::Write(note)); !st) {
    // Other nodes still learn of it when they next renew their own lease.
    log_->Warn("lease announcement failed", {{"remoteId", remote_id}, {"error", st.error()}});
  }
  if (tools) recordTools(remote_id, link, *tools);
  // Calls that reached the remote through a node that has lost it are not coming back.
  failOrphans(remote_id, node_);
}

void Hub::failOrphans(const std::string& remote_id, const std::string& holder) {
  std::vector<Forwarded> orphaned;
  {
    std::lock_guard lock(mu_);
    for (auto f = forwarded_.begin(); f != forwarded_.end();) {
      if (f->second.remote_id == remote_id && !f->second.node.empty() && f->second.node != holder) {
        orphaned.push_back(std::move(f->second));
        f = forwarded_.erase(f);
      } else {
        ++f;
      }
    }
  }
  for (auto& f : orphaned) {
    f.cb(Fail(Error("the remote's link moved to another relay node while the call was running")));
  }
}

void Hub::checkNodes(Clock::time_point now) {
  std::set<std::string> nodes;
  {
    std::lock_guard lock(mu_);
    if (now - nodes_checked_ < kNodeCheckInterval) return;
    nodes_checked_ = now;
    for (const auto& [token, f] : forwarded_) {
      if (!f.node.empty() && BusToken(f.node)) nodes.insert(f.node);
    }
  }
  for (const auto& node : nodes) {
    (void)bus_->Publish("orvel.node." + node, "{}",
                        "orvel.reply." + node_ + "." + std::string(kNodeCheck) + node);
  }
}

void Hub::dropLease(const std::string& remote_id, std::int64_t generation,
                    std::uint64_t subscription) {
  if (subscription) bus_->Unsubscribe(subscription);
  if (generation == 0) return;
  write("release lease", remote_id, [remote_id, node = node_, generation](Store& s) {
    return s.ReleaseLease(remote_id, node, generation);
  });
}

void Hub::RenewLeases() {
  if (!clustered()) return;
  std::vector<std::pair<std::string, std::pair<std::uint64_t, std::int64_t>>> held;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, link] : links_) {
      if (link.generation) held.push_back({id, {link.id, link.generation}});
    }
  }
  if (held.empty()) return;
  db_.Post([this, held = std::move(held)] {
    auto until = std::chrono::system_clock::now() + kLeaseTime;
    for (const auto& [remote_id, link] : held) {
      auto kept = store_.RenewLease(remote_id, node_, link.second, until);
      if (!kept) {
        log_->Error("renew lease failed", {{"remoteId", remote_id}, {"error", kept.error()}});
        continue;
      }
      if (*kept) continue;
      // Another node took the lease and its announcement did not reach us.
      std::shared_ptr<LinkWriter> writer;
      {
        std::lock_guard lock(mu_);
        auto it = links_.find(remote_id);
        if (it == links_.end() || it->second.id != link.first) continue;
        writer = it->second.writer;
      }
      log_->Info("remote link was taken over by another relay node", {{"remoteId", remote_id}});
      writer->CloseReplaced();
      Detach(remote_id, link.first);
    }
  });
}

void Hub::recordTools(const std::string& remote_id, std::uint64_t link,
                      const std::vector<std::string>& tools) {
  std::int64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    auto it = links_.find(remote_id);
    if (it == links_.end() || it->second.id != link) return;
    generation = it->second.generation;
  }
  if (generation == 0) return;  // leaseTaken records them
  write("record tools", remote_id, [remote_id, generation, tools](Store& s) {
    return s.SetLeaseTools(remote_id, generation, tools);
  });
}

void Hub::onLease(BusMessage m) {
  auto v = json::Parse(m.data);
  if (!v || !v->is_object()) return;
  const auto& o = v->get_object();
  const bj::value* node = o.if_contains("node");
  const bj::value* gen = o.if_contains("generation");
  if (!node || !node->is_string() || !gen || !gen->is_int64()) return;
  if (node->get_string() == node_) return;
  std::string remote_id = m.subject.substr(std::string_view("orvel.lease.").size());
  std::int64_t generation = gen->get_int64();
  std::string holder(node->get_string());
  std::shared_ptr<LinkWriter> writer;
  std::uint64_t link = 0;
  {
    std::lock_guard lock(mu_);
    auto& newest = newest_elsewhere_[remote_id];
    newest = std::max(newest, generation);
    auto it = links_.find(remote_id);
    // A link whose lease is not known yet is judged when it is (leaseTaken).
    if (it != links_.end() && it->second.generation != 0 && it->second.generation < generation) {
      writer = it->second.writer;
      link = it->second.id;
    }
  }
  if (writer) {
    log_->Info("remote link was taken over by another relay node",
               {{"remoteId", remote_id}, {"node", holder}});
    writer->CloseReplaced();
    Detach(remote_id, link);
  }
  // Calls that another node took for this remote will not be answered by it if it died; if
  // it lives, it fails them itself as its link is replaced.
  failOrphans(remote_id, holder);
}

void Hub::forward(std::string_view remote_id, std::string_view method, std::string params,
                  CallCallback cb, Clock::duration timeout) {
  if (!BusToken(remote_id)) {
    cb(Fail(Error("remote is offline")));
    return;
  }
  if (!bus_->Connected()) {
    cb(
        Fail(Error("the relay bus is unreachable: the remote cannot be reached through "
                   "another relay node")));
    return;
  }
  auto wait = timeout.count() ? timeout : call_timeout_;
  std::string token;
  {
    std::lock_guard lock(mu_);
    token = "f" + std::to_string(++next_call_);
    forwarded_.emplace(token, Forwarded{std::string(remote_id), std::string(method),
                                        Clock::now() + wait + kForwardGrace, std::move(cb), ""});
  }
  std::string body = "{\"method\":";
  json::AppendString(body, method);
  body += ",\"timeoutMs\":";
  body += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
  if (!params.empty()) {
    body += ",\"params\":";
    body += params;
  }
  body += '}';
  auto st = bus_->Publish(remoteSubject(remote_id), body, "orvel.reply." + node_ + "." + token);
  if (st) return;
  CallCallback failed;
  {
    std::lock_guard lock(mu_);
    auto it = forwarded_.find(token);
    if (it == forwarded_.end()) return;
    failed = std::move(it->second.cb);
    forwarded_.erase(it);
  }
  failed(Fail(Wrap("relay bus", st.error())));
}

void Hub::onReply(BusMessage m) {
  std::string token = m.subject.substr(m.subject.rfind('.') + 1);
  if (token.starts_with(kNodeCheck)) {
    if (!m.no_responders) return;
    std::string gone = token.substr(kNodeCheck.size());
    std::vector<Forwarded> failed;
    {
      std::lock_guard lock(mu_);
      for (auto f = forwarded_.begin(); f != forwarded_.end();) {
        if (f->second.node == gone) {
          failed.push_back(std::move(f->second));
          f = forwarded_.erase(f);
        } else {
          ++f;
        }
      }
    }
    if (!failed.empty()) log_->Warn("relay node went away", {{"node", gone}});
    for (auto& f : failed) {
      f.cb(
          Fail(Error("the relay node holding the remote's link went away while the call was "
                     "running")));
    }
    return;
  }
  std::optional<Result<jsonrpc::JsonRpcResponse>> outcome;
  if (m.no_responders) {
    outcome = Fail(Error("remote is offline"));
  } else {
    auto members = json::ScanObject(m.data);
    if (!members) return;
    for (const auto& member : *members) {
      if (member.key == "accepted") {
        auto node = json::Parse(member.raw);
        std::lock_guard lock(mu_);
        auto it = forwarded_.find(token);
        if (it != forwarded_.end() && node && node->is_string()) {
          it->second.node = std::string(node->get_string());
        }
        return;
      }
      if (member.key == "response") {
        auto resp = jsonrpc::DecodeResponse(member.raw);
        if (resp) {
          outcome = std::move(resp);
        } else {
          outcome = Fail(Wrap("answer over the relay bus", resp.error()));
        }
      } else if (member.key == "error") {
        auto text = json::Parse(member.raw);
        outcome = Fail(Error(text && text->is_string() ? std::string(text->get_string())
                                                       : std::string("remote call failed")));
      }
    }
  }
  if (!outcome) return;
  CallCallback cb;
  {
    std::lock_guard lock(mu_);
    auto it = forwarded_.find(token);
    if (it == forwarded_.end()) return;
    cb = std::move(it->second.cb);
    forwarded_.erase(it);
  }
  cb(std::move(*outcome));
}

void Hub::onRemoteRequest(const std::string& remote_id, BusMessage m) {
  if (m.reply.empty()) return;
  auto members = json::ScanObject(m.data);
  if (!members) return;
  std::string method, params;
  std::int64_t timeout_ms = 0;
  for (const auto& member : *members) {
    if (member.key == "method") {
      auto v = json::Parse(member.raw);
      if (v && v->is_string()) method = std::string(v->get_string());
    } else if (member.key == "params") {
      params = std::string(member.raw);
    } else if (member.key == "timeoutMs") {
      auto v = json::Parse(member.raw);
      if (v && v->is_int64()) timeout_ms = v->get_int64();
    }
  }
  if (method.empty()) return;
  bj::object accepted;
  accepted["accepted"] = node_;
  (void)bus_->Publish(m.reply, json::Write(accepted));
  CallCallback answer = [bus = bus_, reply = m.reply](Result<jsonrpc::JsonRpcResponse> r) {
    std::string payload;
    if (!r) {
      payload = errorPayload(r.error().message());
    } else if (auto frame = jsonrpc::EncodeResponse(*r)) {
      payload = "{\"response\":" + *frame + "}";
    } else {
      payload = errorPayload("the remote's answer could not be passed on");
    }
    if (auto st = bus->Publish(reply, payload); !st) {
      // The caller's node fails the call at its time-out or when it loses the bus.
      (void)st;
    }
  };
  auto timeout = std::chrono::milliseconds(std::max<std::int64_t>(timeout_ms, 0));
  if (!callLocal(remote_id, method, params, answer, timeout)) {
    answer(Fail(Error("remote is offline")));
  }
}

void Hub::OnBusState(bool connected) {
  if (connected) return;
  std::unordered_map<std::string, Forwarded> failed;
  {
    std::lock_guard lock(mu_);
    failed.swap(forwarded_);
  }
  for (auto& [token, f] : failed) {
    f.cb(Fail(Error("the relay bus connection was lost while the call was running")));
  }
}

void Hub::publishSsh(const std::string& remote_id, const std::string& session_id,
                     std::string bytes) {
  if (!BusToken(remote_id) || !BusToken(session_id)) return;
  if (auto st = bus_->Publish("orvel.ssh." + remote_id + "." + session_id, bytes); !st) {
    warn_.Warn("ssh output over the relay bus failed",
               {{"remoteId", remote_id}, {"error", st.error()}});
  }
}

}  // namespace orvel::relayserver
