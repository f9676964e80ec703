#include "ssh/handler.h"

#include <boost/json/object.hpp>

#include <algorithm>
#include <future>
#include <vector>

#include "core/base64.h"
#include "core/json.h"
#include "platform/poller.h"
#include "platform/socket.h"
#include "ssh/server.h"

namespace orvel::ssh {

namespace {

constexpr std::string_view kOpened = R"({"status":"opened"})";
constexpr std::string_view kOk = R"({"status":"ok"})";
constexpr std::string_view kClosed = R"({"status":"closed"})";
constexpr std::string_view kSessionNotFound = "session not found";
// A write the server does not take holds up its session's later requests: not forever.
constexpr std::chrono::seconds kSendTimeout{30};
// How often the poller thread looks for sessions to end, at most.
constexpr std::chrono::milliseconds kMaxSweepInterval{30000};

// Decodes the params object and reads the named string members; a missing member stays empty.
Status decodeStrings(const jsonrpc::JsonRpcRequest& req, std::string_view type,
                     std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  auto obj = json::ParseObject(req.params, type);
  if (!obj) return Fail(obj.error());
  json::FieldReader reader(*obj);
  for (const auto& [key, out] : fields) {
    if (auto st = reader.String(key, *out); !st) return st;
  }
  return Ok();
}

jsonrpc::JsonRpcResponse invalidParams(const jsonrpc::JsonRpcRequest& req, const Error& e) {
  return jsonrpc::ErrorResponse(req, jsonrpc::kInvalidParams, jsonrpc::InvalidParams(e.message()));
}

jsonrpc::JsonRpcResponse serverError(const jsonrpc::JsonRpcRequest& req, std::string message) {
  return jsonrpc::ErrorResponse(req, jsonrpc::kServerError, std::move(message));
}

}  // namespace

// One TCP connection to the server. The descriptor is closed when the last holder (the table,
// the read loop, a write in progress) lets go, so a close racing a read never hits a reused fd.
struct SshHandler::Conn {
  Conn(platform::Socket sock, std::uint16_t local_port, std::shared_ptr<PeerGate> peers)
      : sock(std::move(sock)), local_port(local_port), peers(std::move(peers)) {}
  ~Conn() {
    // While our socket still holds the port nobody else can have registered it.
    peers->Revoke(local_port);
  }
  // Makes a blocked read return and every later write fail.
  void Shutdown() { sock.Shutdown(); }
  void Touch() { last_active.store(Clock::now().time_since_epoch().count()); }
  Clock::time_point LastActive() const {
    return Clock::time_point(Clock::duration(last_active.load()));
  }

  platform::Socket sock;
  std::uint16_t local_port;
  std::shared_ptr<PeerGate> peers;
  // The last request or output of the session (a steady clock count); any thread.
  std::atomic<Clock::rep> last_active{Clock::now().time_since_epoch().count()};
};

// One session's output reader: registered with the poller while the session can produce output.
struct SshHandler::Reader {
  std::uint64_t key = 0;
  std::string id;
  std::shared_ptr<Conn> conn;
  Context ctx = Context::Background();
  // Held for one read. Reads of a session never overlap (the poller reports it again only once
  // it is re-armed), but that order runs through the kernel; the lock states it to the memory
  // model and to ThreadSanitizer, and costs one uncontended lock per chunk.
  std::mutex mu;
  std::vector<char> buf = std::vector<char>(kOutputChunk);  // guarded by mu; reused
};

SshHandler::SshHandler(std::shared_ptr<Logger> log, int ssh_port, NotificationSender notify,
                       std::shared_ptr<PeerGate> peers, Executor& executor, ResponseSender respond,
                       SshBridgeLimits limits)
    : log_(std::move(log)),
      ssh_port_(ssh_port),
      notify_(std::move(notify)),
      peers_(std::move(peers)),
      executor_(executor),
      respond_(std::move(respond)),
      limits_(limits) {
  auto poller = platform::Poller::Create();
  if (poller) {
    poller_ = std::move(*poller);
  } else {
    // Every ssh/open then fails with this error; the daemon itself goes on.
    log_->Error("ssh bridge cannot watch connections", {{"error", poller.error()}});
  }
}

SshHandler::~SshHandler() {
  // Shut connections down first, so that queued writes fail at once instead of waiting.
  EndAllSessions();
  std::map<std::string, std::unique_ptr<Lane>> lanes;
  {
    std::lock_guard lock(mu_);
    lanes.swap(lanes_);
  }
  lanes.clear();     // waits for the queued requests
  EndAllSessions();  // those a queued ssh/open made meanwhile
  stopping_ = true;
  if (poller_) poller_->Wake();
  std::unique_lock lock(readers_mu_);
  readers_cv_.wait(lock, [this] {
    return reads_in_flight_ == 0 && (!poll_thread_started_ || poll_thread_done_);
  });
  for (const auto& [key, reader] : readers_) poller_->Remove(reader->conn->sock.Fd());
  readers_.clear();
}

void SshHandler::EndAllSessions() {
  std::map<std::string, Session> sessions;
  {
    std::lock_guard lock(mu_);
    sessions.swap(sessions_);
  }
  for (const auto& [id, s] : sessions) EndSession(s);
}

void SshHandler::Dispatch(const jsonrpc::JsonRpcRequest& req, Reply reply) {
  enum class Op { kOpen, kData, kClose };
  Op op;
  std::string id, data, shell;
  Status decoded;
  if (req.method == "ssh/open") {
    op = Op::kOpen;
    decoded = decodeStrings(req, "SshOpenParams", {{"sessionId", &id}, {"shell", &shell}});
  } else if (req.method == "ssh/data") {
    op = Op::kData;
    decoded = decodeStrings(req, "SshDataParams", {{"sessionId", &id}, {"data", &data}});
  } else if (req.method == "ssh/close") {
    op = Op::kClose;
    decoded = decodeStrings(req, "SshCloseParams", {{"sessionId", &id}});
  } else {
    reply(jsonrpc::ErrorResponse(req, jsonrpc::kMethodNotFound,
                                 jsonrpc::UnknownSshMethod(req.method)));
    return;
  }
  if (!decoded) {
    reply(invalidParams(req, decoded.error()));
    return;
  }
  if (op == Op::kOpen && id.empty()) {
    reply(jsonrpc::ErrorResponse(req, jsonrpc::kInvalidParams,
                                 std::string(jsonrpc::kSessionIdRequired)));
    return;
  }

  auto shared_reply = std::make_shared<Reply>(std::move(reply));
  std::unique_lock lock(mu_);
  if (op == Op::kOpen) SweepLanesLocked();
  if (auto s = sessions_.find(id); s != sessions_.end()) {
    s->second.orphaned.reset();  // the relay still knows it
    s->second.conn->Touch();
  }
  auto it = lanes_.find(id);
  if (it == lanes_.end() && op == Op::kOpen) {
    it = lanes_.emplace(id, std::make_unique<Lane>(executor_)).first;
  } else if (it == lanes_.end()) {
    // No ssh/open for this id is open or queued.
    lock.unlock();
    if (op == Op::kData) log_->Warn("ssh/data: session not found", {{"sessionId", id}});
    (*shared_reply)(serverError(req, std::string(kSessionNotFound)));
    return;
  }
  Lane* lane = it->second.get();
  ++lane->pending;
  Status posted =
      lane->queue.Post([this, op, req, id, data = std::move(data), shared_reply, lane]() mutable {
        jsonrpc::JsonRpcResponse resp = op == Op::kOpen   ? HandleOpen(req, id)
                                        : op == Op::kData ? HandleData(req, id, std::move(data))
                                                          : HandleClose(req, id);
        (*shared_reply)(std::move(resp));
        std::lock_guard done(mu_);
        --lane->pending;
      });
  if (!posted) {
    --lane->pending;
    lock.unlock();
    log_->Error("ssh request not run",
                {{"sessionId", id}, {"method", req.method}, {"error", posted.error()}});
    (*shared_reply)(serverError(req, Wrap("server busy", posted.error()).message()));
  }
}

void SshHandler::SweepLanesLocked() {
  for (auto it = lanes_.begin(); it != lanes_.end();) {
    if (it->second->pending == 0 && !sessions_.contains(it->first)) {
      it = lanes_.erase(it);  // idle: nothing queued, so this does not wait
    } else {
      ++it;
    }
  }
}

std::optional<jsonrpc::JsonRpcResponse> SshHandler::Handle(const Context&,
                                                           const jsonrpc::JsonRpcRequest& req) {
  if (respond_) {
    Dispatch(req, [this, method = req.method](jsonrpc::JsonRpcResponse resp) {
      if (auto st = respond_(resp); !st) {
        log_->Error("write response failed", {{"error", st.error()}, {"method", method}});
      }
    });
    return std::nullopt;
  }
  std::promise<jsonrpc::JsonRpcResponse> answer;
  auto answered = answer.get_future();
  Dispatch(req, [&answer](jsonrpc::JsonRpcResponse resp) { answer.set_value(std::move(resp)); });
  return answered.get();
}

jsonrpc::MessageHandler SshHandler::AsMessageHandler() {
  return
      [this](const Context& ctx, const jsonrpc::JsonRpcRequest& req) { return Handle(ctx, req); };
}

std::size_t SshHandler::SessionCount() {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

void SshHandler::LinkLost() {
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  for (auto& [id, s] : sessions_) {
    if (!s.orphaned) s.orphaned = now;
  }
}

void SshHandler::SweepSessions() {
  const auto now = Clock::now();
  std::vector<std::pair<Session, std::string_view>> ended;
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      std::string_view reason;
      if (it->second.orphaned && now - *it->second.orphaned >= limits_.link_grace) {
        reason = "relay link lost";
      } else if (now - it->second.conn->LastActive() >= limits_.idle) {
        reason = "idle";
      }
      if (reason.empty()) {
        ++it;
        continue;
      }
      ids.push_back(it->first);
      ended.emplace_back(std::move(it->second), reason);
      it = sessions_.erase(it);
    }
  }
  for (std::size_t i = 0; i < ended.size(); ++i) {
    log_->Info("ssh session ended", {{"sessionId", ids[i]}, {"reason", ended[i].second}});
    EndSession(ended[i].first);
  }
}

void SshHandler::EndSession(const Session& s) {
  s.cancel.Cancel();
  s.conn->Shutdown();
}

Result<std::shared_ptr<SshHandler::Conn>> SshHandler::dial() {
  std::uint16_t local_port = 0;
  // The server is told which source port is ours before the connection can arrive.
  auto sock = platform::DialLoopback(static_cast<std::uint16_t>(ssh_port_), [&](std::uint16_t p) {
    local_port = p;
    peers_->Allow(p);
  });
  if (!sock) {
    if (local_port != 0) peers_->Revoke(local_port);
    return Fail(sock.error());
  }
  auto conn = std::make_shared<Conn>(std::move(*sock), local_port, peers_);
  if (auto st = conn->sock.SetSendTimeout(kSendTimeout); !st) {
    return Fail(Wrap("dial tcp 127.0.0.1:" + std::to_string(ssh_port_), st.error()));
  }
  return conn;
}

jsonrpc::JsonRpcResponse SshHandler::HandleOpen(const jsonrpc::JsonRpcRequest& req,
                                                const std::string& id) {
  log_->Info("ssh/open: dialing local SSH server", {{"sessionId", id}, {"port", ssh_port_}});
  auto conn = poller_ ? dial() : Result<std::shared_ptr<Conn>>(Fail(Errorf("no poller")));
  if (!conn) {
    log_->Error("ssh/open: dial failed", {{"sessionId", id}, {"error", conn.error()}});
    return serverError(req, "failed to connect to ssh server: " + conn.error().message());
  }
  // The session outlives this request and the relay connection.
  Context ctx = Context::Background().WithCancel();
  std::optional<Session> displaced;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it != sessions_.end()) {
      displaced = std::move(it->second);
      it->second = Session{*conn, ctx};
    } else {
      sessions_.emplace(id, Session{*conn, ctx});
    }
  }
  if (displaced) {
    // Nothing could reach the old connection any more, and its output would go out under the
    // same id: close it.
    log_->Warn("ssh/open: closed the session it replaces", {{"sessionId", id}});
    EndSession(*displaced);
  }
  if (auto st = StartReader(ctx, id, *conn); !st) {
    // Without a reader the session would never see output: take it out again.
    {
      std::lock_guard lock(mu_);
      if (auto it = sessions_.find(id); it != sessions_.end() && it->second.conn == *conn) {
        sessions_.erase(it);
      }
    }
    EndSession(Session{*conn, ctx});
    Error err = Wrap("start read loop", st.error());
    log_->Error("ssh/open: cannot start read loop", {{"sessionId", id}, {"error", err}});
    return serverError(req, err.message());
  }
  log_->Info("ssh/open: session ready", {{"sessionId", id}});
  return jsonrpc::ResultResponse(req, std::string(kOpened));
}

jsonrpc::JsonRpcResponse SshHandler::HandleData(const jsonrpc::JsonRpcRequest& req,
                                                const std::string& id, std::string data) {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(id); it != sessions_.end()) conn = it->second.conn;
  }
  if (!conn) {
    log_->Warn("ssh/data: session not found", {{"sessionId", id}});
    return serverError(req, std::string(kSessionNotFound));
  }
  if (data.empty()) return jsonrpc::ResultResponse(req, std::string(kOk));

  std::string bytes;
  if (auto decoded = Base64Decode(data)) {
    bytes = std::move(*decoded);
  } else {
    log_->Warn("ssh/data: base64 decode failed, using raw",
               {{"sessionId", id}, {"error", decoded.error()}});
    bytes = std::move(data);
  }
  if (auto st = conn->sock.WriteAll(bytes); !st) {
    log_->Error("ssh/data: write failed", {{"sessionId", id}, {"error", st.error()}});
    return serverError(req, "write failed: " + st.error().message());
  }
  log_->Debug("ssh/data: forwarded", {{"sessionId", id}, {"bytes", bytes.size()}});
  return jsonrpc::ResultResponse(req, std::string(kOk));
}

jsonrpc::JsonRpcResponse SshHandler::HandleClose(const jsonrpc::JsonRpcRequest& req,
                                                 const std::string& id) {
  std::optional<Session> session;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      session = std::move(it->second);
      sessions_.erase(it);
    }
  }
  if (!session) return serverError(req, std::string(kSessionNotFound));
  EndSession(*session);
  return jsonrpc::ResultResponse(req, std::string(kClosed));
}

Status SshHandler::StartReader(Context ctx, const std::string& id, std::shared_ptr<Conn> conn) {
  auto reader = std::make_shared<Reader>();
  reader->id = id;
  reader->conn = std::move(conn);
  reader->ctx = std::move(ctx);
  {
    std::lock_guard lock(readers_mu_);
    if (auto st = EnsurePollThreadLocked(); !st) return st;
    reader->key = ++next_reader_;
    readers_.emplace(reader->key, reader);
  }
  log_->Info("ssh readLoop: started", {{"sessionId", id}});
  if (auto st = poller_->Arm(reader->conn->sock.Fd(), reader->key); !st) {
    std::lock_guard lock(readers_mu_);
    readers_.erase(reader->key);
    return st;
  }
  return Ok();
}

Status SshHandler::EnsurePollThreadLocked() {
  if (poll_thread_started_) return Ok();
  if (auto st = executor_.StartThread([this] { PollLoop(); }); !st) return st;
  poll_thread_started_ = true;
  return Ok();
}

void SshHandler::PollLoop() {
  const auto sweep_every = std::clamp(std::min(limits_.link_grace, limits_.idle) / 4,
                                      std::chrono::milliseconds(10), kMaxSweepInterval);
  auto next_sweep = Clock::now() + sweep_every;
  while (!stopping_) {
    if (Clock::now() >= next_sweep) {
      SweepSessions();
      next_sweep = Clock::now() + sweep_every;
    }
    // Never negative: that would wait for a descriptor with no end.
    auto keys =
        poller_->Wait(std::max(std::chrono::milliseconds(0),
                               std::chrono::duration_cast<std::chrono::milliseconds>(
                                   next_sweep - Clock::now() + std::chrono::milliseconds(1))));
    if (!keys) {
      log_->Error("ssh bridge cannot watch connections", {{"error", keys.error()}});
      break;
    }
    for (std::uint64_t key : *keys) {
      std::shared_ptr<Reader> reader;
      {
        std::lock_guard lock(readers_mu_);
        auto it = readers_.find(key);
        if (it == readers_.end()) continue;
        reader = it->second;
        ++reads_in_flight_;
      }
      Status posted = executor_.Post([this, reader] {
        ReadOnce(reader);
        std::lock_guard lock(readers_mu_);
        --reads_in_flight_;
        readers_cv_.notify_all();
      });
      if (!posted) {
        log_->Info("ssh readLoop: ended", {{"sessionId", reader->id}, {"error", posted.error()}});
        EndReader(reader);
        std::lock_guard lock(readers_mu_);
        --reads_in_flight_;
        readers_cv_.notify_all();
      }
    }
  }
  std::lock_guard lock(readers_mu_);
  poll_thread_done_ = true;
  readers_cv_.notify_all();
}

void SshHandler::ReadOnce(const std::shared_ptr<Reader>& reader) {
  std::lock_guard read_lock(reader->mu);
  const std::string& id = reader->id;
  if (reader->ctx.Done()) {
    log_->Info("ssh readLoop: context cancelled", {{"sessionId", id}});
    EndReader(reader);
    return;
  }
  auto n = reader->conn->sock.Read(reader->buf.data(), reader->buf.size());
  if (!n || *n == 0) {
    Error err = n ? Error("EOF") : n.error();
    log_->Info("ssh readLoop: ended", {{"sessionId", id}, {"error", err}});
    EndReader(reader);
    return;
  }
  reader->conn->Touch();
  boost::json::object params;
  params["sessionId"] = id;
  params["data"] = Base64Encode(std::string_view(reader->buf.data(), *n));
  if (auto st = notify_("ssh/output", params); !st) {
    log_->Warn("ssh readLoop: notify failed",
               {{"sessionId", id}, {"bytes", *n}, {"error", st.error()}});
  }
  if (auto st = poller_->Arm(reader->conn->sock.Fd(), reader->key); !st) {
    log_->Info("ssh readLoop: ended", {{"sessionId", id}, {"error", st.error()}});
    EndReader(reader);
  }
}

void SshHandler::EndReader(const std::shared_ptr<Reader>& reader) {
  // Off the poller before the last holder of the connection closes its descriptor.
  poller_->Remove(reader->conn->sock.Fd());
  std::lock_guard lock(readers_mu_);
  readers_.erase(reader->key);
}

}  // namespace orvel::ssh
