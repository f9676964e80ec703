// The bus on NATS, through the C client (libnats).
#include <nats/nats.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "relayserver/bus.h"

namespace orvel::relayserver {
namespace {

// A connection that the server has not taken back within this time is given up for a retry.
constexpr int kConnectTimeoutMs = 5000;
constexpr int kReconnectWaitMs = 500;

Error natsError(std::string_view op, natsStatus s) {
  const char* last = nats_GetLastError(nullptr);
  return Errorf("{}: {}", op, last && *last ? last : natsStatus_GetText(s));
}

class NatsBus final : public Bus {
 public:
  NatsBus(std::shared_ptr<Logger> log, std::function<void(bool)> on_state)
      : log_(std::move(log)), on_state_(std::move(on_state)) {}

  ~NatsBus() override {
    {
      // Waits for handlers that are running; none starts after this.
      std::unique_lock run(run_mu_);
      closed_ = true;
    }
    std::map<std::uint64_t, Sub> subs;
    {
      std::lock_guard lock(mu_);
      subs.swap(subs_);
    }
    for (auto& [id, sub] : subs) natsSubscription_Destroy(sub.sub);
    if (conn_) {
      natsConnection_Close(conn_);
      // The library runs the connection's callbacks on a thread of its own, the closed one
      // last: until it has run, a disconnected callback may still be on its way to this object.
      std::unique_lock lock(close_mu_);
      close_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return conn_closed_; });
      lock.unlock();
      natsConnection_Destroy(conn_);
    }
    if (opts_) natsOptions_Destroy(opts_);
  }

  Status Connect(const std::string& url) {
    natsStatus s = natsOptions_Create(&opts_);
    if (s == NATS_OK) s = natsOptions_SetURL(opts_, url.c_str());
    if (s == NATS_OK) s = natsOptions_SetName(opts_, "orvel-relay");
    if (s == NATS_OK) s = natsOptions_SetTimeout(opts_, kConnectTimeoutMs);
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts_, -1);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts_, kReconnectWaitMs);
    // Each message goes out as it is published: a call's acceptance must be on its way before
    // the call reaches the remote, and answers are not held back for a batch.
    if (s == NATS_OK) s = natsOptions_SetSendAsap(opts_, true);
    // A few shared threads deliver every subscription's messages rather than one each.
    if (s == NATS_OK) s = natsOptions_UseGlobalMessageDelivery(opts_, true);
    if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts_, &NatsBus::onDisconnected, this);
    if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts_, &NatsBus::onReconnected, this);
    if (s == NATS_OK) s = natsOptions_SetClosedCB(opts_, &NatsBus::onClosed, this);
    if (s != NATS_OK) return Fail(natsError("nats options", s));
    s = natsConnection_Connect(&conn_, opts_);
    if (s != NATS_OK) return Fail(natsError("connect to " + Bus::Redacted(url), s));
    return Ok();
  }

  bool Connected() const override {
    return natsConnection_Status(conn_) == NATS_CONN_STATUS_CONNECTED;
  }

  Status Publish(const std::string& subject, std::string_view data,
                 const std::string& reply) override {
    if (!Connected()) return Fail(Error("the relay bus is unreachable"));
    natsStatus s = reply.empty()
                       ? natsConnection_Publish(conn_, subject.c_str(), data.data(),
                                                static_cast<int>(data.size()))
                       : natsConnection_PublishRequest(conn_, subject.c_str(), reply.c_str(),
                                                       data.data(), static_cast<int>(data.size()));
    if (s != NATS_OK) return Fail(natsError("publish on the relay bus", s));
    return Ok();
  }

  Result<std::uint64_t> Subscribe(const std::string& subject, Handler handler) override {
    std::uint64_t id;
    auto target = std::make_unique<Target>(Target{this, 0});
    {
      std::lock_guard lock(mu_);
      id = ++next_;
      target->id = id;
      handlers_[id] = std::make_shared<Handler>(std::move(handler));
    }
    natsSubscription* sub = nullptr;
    natsStatus s =
        natsConnection_Subscribe(&sub, conn_, subject.c_str(), &NatsBus::onMessage, target.get());
    std::lock_guard lock(mu_);
    if (s != NATS_OK) {
      handlers_.erase(id);
      return Fail(natsError("subscribe on the relay bus", s));
    }
    subs_[id] = Sub{sub, std::move(target)};
    return id;
  }

  void Unsubscribe(std::uint64_t id) override {
    Sub sub;
    {
      std::lock_guard lock(mu_);
      handlers_.erase(id);
      auto it = subs_.find(id);
      if (it == subs_.end()) return;
      sub = std::move(it->second);
      subs_.erase(it);
      // The closure may still be in a delivery thread's hands: it is kept until the end.
      retired_.push_back(std::move(sub.target));
    }
    natsSubscription_Unsubscribe(sub.sub);
    natsSubscription_Destroy(sub.sub);
  }

 private:
  struct Target {
    NatsBus* bus;
    std::uint64_t id;
  };
  struct Sub {
    natsSubscription* sub = nullptr;
    std::unique_ptr<Target> target;
  };

  static void onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* target = static_cast<Target*>(closure);
    NatsBus& self = *target->bus;
    BusMessage m;
    m.subject = natsMsg_GetSubject(msg);
    if (const char* reply = natsMsg_GetReply(msg)) m.reply = reply;
    if (const char* data = natsMsg_GetData(msg)) {
      m.data.assign(data, static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    }
    m.no_responders = natsMsg_IsNoResponders(msg);
    natsMsg_Destroy(msg);
    std::shared_lock run(self.run_mu_);
    if (self.closed_) return;
    std::shared_ptr<Handler> handler;
    {
      std::lock_guard lock(self.mu_);
      auto it = self.handlers_.find(target->id);
      if (it != self.handlers_.end()) handler = it->second;
    }
    if (handler) (*handler)(std::move(m));
  }
  static void onDisconnected(natsConnection*, void* closure) {
    auto& self = *static_cast<NatsBus*>(closure);
    std::shared_lock run(self.run_mu_);
    if (self.closed_) return;
    self.log_->Warn("relay bus connection lost", {});
    if (self.on_state_) self.on_state_(false);
  }
  static void onClosed(natsConnection*, void* closure) {
    auto& self = *static_cast<NatsBus*>(closure);
    std::lock_guard lock(self.close_mu_);
    self.conn_closed_ = true;
    self.close_cv_.notify_all();
  }
  static void onReconnected(natsConnection*, void* closure) {
    auto& self = *static_cast<NatsBus*>(closure);
    std::shared_lock run(self.run_mu_);
    if (self.closed_) return;
    self.log_->Info("relay bus connection restored", {});
    if (self.on_state_) self.on_state_(true);
  }

  std::shared_ptr<Logger> log_;
  std::function<void(bool)> on_state_;
  natsOptions* opts_ = nullptr;
  natsConnection* conn_ = nullptr;
  std::shared_mutex run_mu_;
  bool closed_ = false;  // guarded by run_mu_
  std::mutex close_mu_;
  std::condition_variable close_cv_;
  bool conn_closed_ = false;  // guarded by close_mu_: the library's closed callback has run
  std::mutex mu_;
  std::uint64_t next_ = 0;                                      // guarded by mu_
  std::map<std::uint64_t, std::shared_ptr<Handler>> handlers_;  // guarded by mu_
  std::map<std::uint64_t, Sub> subs_;                           // guarded by mu_
  std::vector<std::unique_ptr<Target>> retired_;                // guarded by mu_
};

}  // namespace

Result<std::unique_ptr<Bus>> Bus::ConnectNats(const std::string& url, std::shared_ptr<Logger> log,
                                              std::function<void(bool)> on_state) {
  auto bus = std::make_unique<NatsBus>(std::move(log), std::move(on_state));
  if (auto st = bus->Connect(url); !st) return Fail(st.error());
  return std::unique_ptr<Bus>(std::move(bus));
}

std::string Bus::Redacted(std::string_view url) {
  // Each of the comma-separated URLs: scheme://[user[:password]@|token@]host:port.
  std::string out;
  std::size_t start = 0;
  while (start <= url.size()) {
    std::size_t comma = url.find(',', start);
    std::string one(url.substr(start, comma == std::string_view::npos ? url.npos : comma - start));
    std::size_t authority = one.find("://");
    authority = authority == std::string::npos ? 0 : authority + 3;
    std::size_t at = one.rfind('@');
    if (at != std::string::npos && at >= authority) {
      std::size_t colon = one.find(':', authority);
      if (colon != std::string::npos && colon < at) {
        one.replace(colon + 1, at - colon - 1, "***");
      } else {
        one.replace(authority, at - authority, "***");  // a token
      }
    }
    if (!out.empty() || start > 0) out += ',';
    out += one;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

bool BusToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace orvel::relayserver
