#include "relayserver/hub.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

#include "core/base64.h"
#include "core/clock.h"
#include "core/json.h"

namespace orvel::relayserver {
namespace {

namespace bj = boost::json;

constexpr std::int64_t kInvalidRequest = -32600;
// The remote answers "tools/list" from memory; one that takes longer is asked again on its
// next handshake rather than holding a call for the long tool time-out.
constexpr auto kToolsListTimeout = std::chrono::seconds(30);
// What a remote may store through its handshake and updates; a longer field is ignored.
constexpr std::size_t kMaxWorkspace = 4096;
constexpr std::size_t kMaxGitRemote = 2048;
constexpr std::size_t kMaxVersion = 64;
constexpr std::size_t kMaxNames = 256;  // capabilities or tools
constexpr std::size_t kMaxName = 128;

// Reads a string member of an object given as raw text; empty when absent or of another kind.
struct Fields {
  bj::object object;
  std::string Str(std::string_view key) const {
    const bj::value* v = object.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  }
  std::optional<std::vector<std::string>> List(std::string_view key) const {
    const bj::value* v = object.if_contains(key);
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : v->get_array()) {
      if (e.is_string()) out.emplace_back(e.get_string());
    }
    return out;
  }
};

Fields fieldsOf(std::string_view raw) {
  if (raw.empty()) return {};
  auto v = json::Parse(raw);
  if (!v || !v->is_object()) return {};
  return {std::move(v->get_object())};
}

}  // namespace

Hub::Hub(Store& store, DbThread& db, std::shared_ptr<Logger> log, Clock::duration call_timeout,
         std::size_t links_per_account)
    : store_(store),
      db_(db),
      log_(std::move(log)),
      warn_(log_),
      call_timeout_(call_timeout),
      links_per_account_(links_per_account) {}

void Hub::write(std::string what, std::string remote_id,
                std::move_only_function<Status(Store&)> op) {
  // The job holds no reference to the hub: it may run after the hub is gone.
  db_.Post([&store = store_, log = log_, what = std::move(what), remote_id = std::move(remote_id),
            op = std::move(op)]() mutable {
    if (auto st = op(store); !st) {
      log->Error(what + " failed", {{"remoteId", remote_id}, {"error", st.error()}});
    }
  });
}

void Hub::touch(const std::string& remote_id) {
  // A queued contact write records the time it runs, so another one for the same remote
  // would add nothing; skipping it keeps the queue as short as the list of remotes while the
  // database is busy.
  {
    std::lock_guard lock(touches_->mu);
    if (!touches_->queued.insert(remote_id).second) return;
  }
  write("record remote contact", remote_id, [id = remote_id, touches = touches_](Store& s) {
    {
      std::lock_guard lock(touches->mu);
      touches->queued.erase(id);
    }
    return s.Touch(id);
  });
}

std::uint64_t Hub::Attach(const RemoteRecord& remote, std::shared_ptr<LinkWriter> writer) {
  std::shared_ptr<LinkWriter> old;
  std::vector<Pending> failed;
  std::uint64_t id;
  std::int64_t old_generation = 0;
  std::uint64_t old_subscription = 0;
  {
    std::lock_guard lock(mu_);
    id = ++next_link_;
    auto it = links_.find(remote.id);
    if (it != links_.end()) {
      old = std::move(it->second.writer);
      failed = TakePendingLocked(remote.id, it->second.id);
      old_generation = it->second.generation;
      old_subscription = it->second.subscription;
      it->second = Link{id, std::move(writer), remote.account_id};
    } else {
      links_.emplace(remote.id, Link{id, std::move(writer), remote.account_id});
      ++account_links_[remote.account_id];
    }
  }
  if (old) {
    log_->Info("remote link replaced", {{"remoteId", remote.id}});
    old->CloseReplaced();
  }
  for (auto& p : failed) p.cb(Fail(Error("remote link was replaced")));
  touch(remote.id);
  log_->Info("remote connected", {{"remoteId", remote.id}, {"name", remote.name}});
  if (clustered()) {
    if (old) dropLease(remote.id, old_generation, old_subscription);
    takeLease(remote, id);
  }
  return id;
}

void Hub::Detach(const std::string& remote_id, std::uint64_t link) {
  std::vector<Pending> failed;
  std::int64_t generation = 0;
  std::uint64_t subscription = 0;
  {
    std::lock_guard lock(mu_);
    auto it = links_.find(remote_id);
    if (it == links_.end() || it->second.id != link) return;
    failed = TakePendingLocked(remote_id, link);
    generation = it->second.generation;
    subscription = it->second.subscription;
    if (auto count = account_links_.find(it->second.account_id);
        count != account_links_.end() && --count->second == 0) {
      account_links_.erase(count);
    }
    links_.erase(it);
  }
  for (auto& p : failed) p.cb(Fail(Error("remote disconnected")));
  touch(remote_id);
  log_->Info("remote disconnected", {{"remoteId", remote_id}});
  if (clustered()) dropLease(remote_id, generation, subscription);
}

void Hub::Disconnect(std::string_view remote_id) {
  std::shared_ptr<LinkWriter> writer;
  std::uint64_t link = 0;
  {
    std::lock_guard lock(mu_);
    auto it = links_.find(remote_id);
    if (it == links_.end()) return;
    writer = it->second.writer;
    link = it->second.id;
  }
  writer->Close();
  Detach(std::string(remote_id), link);
}

void Hub::CloseAll() {
  std::vector<std::shared_ptr<LinkWriter>> writers;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, link] : links_) writers.push_back(link.writer);
  }
  for (auto& w : writers) w->Close();
}

void Hub::DropAll() {
  std::unordered_map<std::string, Pending> pending;
  std::unordered_map<std::string, Forwarded> forwarded;
  std::map<std::string, Link, std::less<>> links;
  {
    std::lock_guard lock(mu_);
    pending.swap(pending_);
    forwarded.swap(forwarded_);
    links.swap(links_);
    account_links_.clear();
    ssh_.clear();
  }
  for (auto& [id, p] : pending) p.cb(Fail(Error("relay is shutting down")));
  for (auto& [id, f] : forwarded) f.cb(Fail(Error("relay is shutting down")));
}

std::vector<Hub::Pending> Hub::TakePendingLocked(const std::string& remote_id, std::uint64_t link) {
  std::vector<Pending> out;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.remote_id == remote_id && it->second.link == link) {
      out.push_back(std::move(it->second));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void Hub::Call(std::string_view remote_id, std::string_view method, std::string params,
               CallCallback cb, Clock::duration timeout) {
  if (callLocal(remote_id, method, params, cb, timeout)) return;
  if (clustered()) {
    forward(remote_id, method, std::move(params), std::move(cb), timeout);
    return;
  }
  cb(Fail(Error("remote is offline")));
}

bool Hub::callLocal(std::string_view remote_id, std::string_view method, std::string& params,
                    CallCallback& cb, Clock::duration timeout) {
  // The frame is written here rather than through a re-encoding pass: params comes from our
  // own writer, and a tool call's params can be tens of MiB (a write_file in base64).
  std::string frame;
  frame.reserve(params.size() + method.size() + 64);
  std::shared_ptr<LinkWriter> writer;
  {
    std::lock_guard lock(mu_);
    auto it = links_.find(remote_id);
    if (it != links_.end()) {
      std::string id = "\"r" + std::to_string(++next_call_) + "\"";
      frame = "{\"jsonrpc\":\"2.0\",\"id\":";
      frame += id;
      frame += ",\"method\":";
      json::AppendString(frame, method);
      writer = it->second.writer;
      pending_.emplace(
          std::move(id),
          Pending{std::string(remote_id), it->second.id, std::string(method),
                  Clock::now() + (timeout.count() ? timeout : call_timeout_), std::move(cb)});
    }
  }
  if (!writer) return false;
  if (!params.empty()) {
    frame += ",\"params\":";
    frame += params;
  }
  frame += '}';
  writer->SendText(std::move(frame));
  return true;
}

void Hub::ExpireCalls(Clock::time_point now) {
  std::vector<Pending> expired;
  std::vector<Forwarded> forwarded;
  {
    std::lock_guard lock(mu_);
    for (auto it = forwarded_.begin(); it != forwarded_.end();) {
      if (it->second.deadline <= now) {
        forwarded.push_back(std::move(it->second));
        it = forwarded_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.deadline <= now) {
        expired.push_back(std::move(it->second));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& p : expired) {
    warn_.Warn("remote call timed out", {{"remoteId", p.remote_id}, {"method", p.method}});
    p.cb(Fail(Error("the remote did not answer in time")));
  }
  if (clustered()) checkNodes(now);
  for (auto& f : forwarded) {
    warn_.Warn("remote call over the relay bus timed out",
               {{"remoteId", f.remote_id}, {"method", f.method}, {"node", f.node}});
    f.cb(Fail(Error("the remote did not answer in time")));
  }
}

bool Hub::MayAttach(const RemoteRecord& remote) const {
  std::lock_guard lock(mu_);
  if (links_.contains(remote.id)) return true;
  auto it = account_links_.find(remote.account_id);
  return it == account_links_.end() || it->second < links_per_account_;
}

bool Hub::IsOnline(std::string_view remote_id) const {
  {
    std::lock_guard lock(mu_);
    if (links_.find(remote_id) != links_.end()) return true;
  }
  return clustered() && leaseElsewhere(remote_id).has_value();
}

std::size_t Hub::OnlineCount() const {
  std::lock_guard lock(mu_);
  return links_.size();
}

std::optional<std::vector<std::string>> Hub::Tools(std::string_view remote_id) const {
  {
    std::lock_guard lock(mu_);
    auto it = links_.find(remote_id);
    if (it != links_.end()) return it->second.tools;
  }
  if (!clustered()) return std::nullopt;
  auto lease = leaseElsewhere(remote_id);
  return lease ? lease->tools : std::nullopt;
}

void Hub::AddSshSession(const std::string& remote_id, const std::string& session_id,
                        std::weak_ptr<SshSink> sink) {
  {
    std::lock_guard lock(mu_);
    ssh_[{remote_id, session_id}] = sink;
  }
  if (!clustered() || !BusToken(remote_id) || !BusToken(session_id)) return;
  // The remote may be linked to another node, which sends the output on this subject.
  auto sub = bus_->Subscribe("orvel.ssh." + remote_id + "." + session_id,
                             [sink = std::move(sink)](BusMessage m) {
                               if (auto s = sink.lock()) s->Output(std::move(m.data));
                             });
  if (!sub) {
    log_->Warn("ssh output subscription failed", {{"remoteId", remote_id}, {"error", sub.error()}});
    return;
  }
  std::lock_guard lock(mu_);
  ssh_subs_[{remote_id, session_id}] = *sub;
}

void Hub::RemoveSshSession(const std::string& remote_id, const std::string& session_id) {
  std::uint64_t sub = 0;
  {
    std::lock_guard lock(mu_);
    ssh_.erase({remote_id, session_id});
    if (auto it = ssh_subs_.find({remote_id, session_id}); it != ssh_subs_.end()) {
      sub = it->second;
      ssh_subs_.erase(it);
    }
  }
  if (sub) bus_->Unsubscribe(sub);
}

void Hub::reply(const std::string& remote_id, std::uint64_t link,
                const jsonrpc::JsonRpcResponse& response) {
  auto frame = jsonrpc::EncodeResponse(response);
  if (!frame) return;
  std::shared_ptr<LinkWriter> writer;
  {
    std::lock_guard lock(mu_);
    auto it = links_.find(remote_id);
    if (it == links_.end() || it->second.id != link) return;
    writer = it->second.writer;
  }
  writer->SendText(std::move(*frame));
}

void Hub::OnFrame(const std::string& remote_id, std::uint64_t link, std::string_view frame) {
  auto members = json::ScanObject(frame);
  if (!members) {
    jsonrpc::JsonRpcResponse resp = jsonrpc::ParseErrorResponse();
    if (json::Validate(frame)) {
      resp.error = jsonrpc::JsonRpcError{kInvalidRequest, "Invalid Request"};
    }
    warn_.Warn("invalid json-rpc message from remote",
               {{"remoteId", remote_id}, {"error", members.error()}});
    reply(remote_id, link, resp);
    return;
  }
  std::string_view method_raw, id_raw, params_raw;
  bool has_result = false, has_error = false;
  for (const auto& m : *members) {
    if (m.key == "method") method_raw = m.raw;
    if (m.key == "id" && m.raw != "null") id_raw = m.raw;
    if (m.key == "params") params_raw = m.raw;
    if (m.key == "result") has_result = true;
    if (m.key == "error") has_error = true;
  }
  if (method_raw.empty()) {
    if ((has_result || has_error) && !id_raw.empty()) {
      HandleResponse(remote_id, link, frame);
      return;
    }
    if (has_result || has_error) return;  // a response without an id answers nothing of ours
    jsonrpc::JsonRpcResponse resp;
    if (!id_raw.empty()) resp.id = std::string(id_raw);
    resp.error = jsonrpc::JsonRpcError{kInvalidRequest, "Invalid Request"};
    reply(remote_id, link, resp);
    return;
  }
  auto method = json::Parse(method_raw);
  if (!method || !method->is_string()) {
    jsonrpc::JsonRpcResponse resp;
    if (!id_raw.empty()) resp.id = std::string(id_raw);
    resp.error = jsonrpc::JsonRpcError{kInvalidRequest, "Invalid Request"};
    reply(remote_id, link, resp);
    return;
  }
  std::string name(method->get_string());
  if (!id_raw.empty()) {
    // Remotes only send notifications; a request of theirs has nothing to run here.
    jsonrpc::JsonRpcResponse resp;
    resp.id = std::string(id_raw);
    resp.error = jsonrpc::JsonRpcError{jsonrpc::kMethodNotFound, "method not found: " + name};
    reply(remote_id, link, resp);
    return;
  }
  HandleNotification(remote_id, link, name, params_raw);
}

void Hub::HandleResponse(const std::string& remote_id, std::uint64_t link, std::string_view frame) {
  auto resp = jsonrpc::DecodeResponse(frame);
  if (!resp) {
    warn_.Warn("invalid response from remote", {{"remoteId", remote_id}, {"error", resp.error()}});
    return;
  }
  auto id = json::Compact(resp->id);
  if (!id) return;
  CallCallback cb;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(*id);
    if (it == pending_.end() || it->second.remote_id != remote_id || it->second.link != link) {
      return;
    }
    cb = std::move(it->second.cb);
    pending_.erase(it);
  }
  cb(std::move(*resp));
}

void Hub::HandleNotification(const std::string& remote_id, std::uint64_t link,
                             std::string_view method, std::string_view params) {
  if (method == "ssh/output") {
    Fields f = fieldsOf(params);
    std::shared_ptr<SshSink> sink;
    {
      std::lock_guard lock(mu_);
      auto it = ssh_.find({remote_id, f.Str("sessionId")});
      if (it != ssh_.end()) sink = it->second.lock();
    }
    if (!sink && !clustered()) return;
    auto bytes = Base64Decode(f.Str("data"));
    if (!bytes) {
      warn_.Warn("ssh output is not base64", {{"remoteId", remote_id}, {"error", bytes.error()}});
      return;
    }
    if (sink) {
      sink->Output(std::move(*bytes));
    } else {
      publishSsh(remote_id, f.Str("sessionId"), std::move(*bytes));
    }
    return;
  }
  if (method == "system/heartbeat") {
    touch(remote_id);
    return;
  }
  Fields f = fieldsOf(params);
  // A field past its limit is left as it was: the record keeps no text a remote could grow
  // without bound.
  auto fits = [&](std::string_view field, std::size_t size, std::size_t limit) {
    if (size <= limit) return true;
    warn_.Warn("remote sent a field over its size limit: ignored",
               {{"remoteId", remote_id}, {"field", field}, {"bytes", size}, {"limit", limit}});
    return false;
  };
  auto writeCapabilities = [&] {
    auto caps = f.List("capabilities");
    if (!caps) return;
    std::size_t longest = 0;
    for (const auto& c : *caps) longest = std::max(longest, c.size());
    if (!fits("capabilities", caps->size(), kMaxNames) ||
        !fits("capabilities", longest, kMaxName)) {
      return;
    }
    write("update capabilities", remote_id, [id = remote_id, caps = std::move(*caps)](Store& s) {
      return s.UpdateCapabilities(id, caps);
    });
  };
  auto writeWorkspace = [&] {
    std::string ws = f.Str("workspace"), git = f.Str("gitRemote");
    if (!fits("workspace", ws.size(), kMaxWorkspace) ||
        !fits("gitRemote", git.size(), kMaxGitRemote)) {
      return;
    }
    write("update workspace", remote_id,
          [id = remote_id, ws = std::move(ws), git = std::move(git)](Store& s) {
            return s.UpdateWorkspace(id, ws, git);
          });
  };
  if (method == "system/handshake") {
    std::string named = f.Str("remoteId");
    if (!named.empty() && named != remote_id) {
      warn_.Warn("handshake names another remote", {{"remoteId", remote_id}});
    }
    writeCapabilities();
    writeWorkspace();
    if (std::string version = f.Str("version"); fits("version", version.size(), kMaxVersion)) {
      write("update version", remote_id,
            [id = remote_id, version](Store& s) { return s.UpdateVersion(id, version); });
    }
    touch(remote_id);
    RefreshTools(remote_id, link);
    return;
  }
  if (method == "system/capabilities-updated") {
    writeCapabilities();
    return;
  }
  if (method == "system/workspace-updated") {
    writeWorkspace();
    return;
  }
  log_->Info("unhandled notification from remote",
             {{"remoteId", remote_id}, {"method", std::string(method)}});
}

void Hub::RefreshTools(const std::string& remote_id, std::uint64_t link) {
  {
    std::lock_guard lock(mu_);
    auto it = links_.find(remote_id);
    if (it == links_.end() || it->second.id != link || it->second.tools_asked) return;
    it->second.tools_asked = true;
  }
  auto answered = [this, remote_id, link](Result<jsonrpc::JsonRpcResponse> r) {
    std::optional<std::vector<std::string>> names;
    if (r && !r->error && !r->result.empty()) {
      Fields f = fieldsOf(r->result);
      const bj::value* tools = f.object.if_contains("tools");
      if (tools && tools->is_array() && tools->get_array().size() <= kMaxNames) {
        names.emplace();
        for (const auto& t : tools->get_array()) {
          if (!t.is_object()) continue;
          const bj::value* name = t.get_object().if_contains("name");
          if (name && name->is_string() && name->get_string().size() <= kMaxName) {
            names->emplace_back(name->get_string());
          }
        }
      } else if (tools && tools->is_array()) {
        warn_.Warn("remote sent a field over its size limit: ignored",
                   {{"remoteId", remote_id}, {"field", "tools"}});
      }
    }
    {
      std::lock_guard lock(mu_);
      auto it = links_.find(remote_id);
      if (it == links_.end() || it->second.id != link) return;
      it->second.tools_asked = false;
      if (names) it->second.tools = names;
    }
    if (names && clustered()) recordTools(remote_id, link, *names);
  };
  Call(remote_id, "tools/list", "", std::move(answered), kToolsListTimeout);
}

}  // namespace orvel::relayserver
