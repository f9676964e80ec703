#include "ssh/handler.h"

#include <boost/json/object.hpp>
#include <system_error>

#include "core/base64.h"
#include "core/json.h"
#include "platform/socket.h"
#include "ssh/server.h"

namespace orvel::ssh {

namespace {

constexpr std::string_view kOpened = R"({"status":"opened"})";
constexpr std::string_view kOk = R"({"status":"ok"})";
constexpr std::string_view kClosed = R"({"status":"closed"})";
constexpr std::string_view kSessionNotFound = "session not found";
// A write into the bridge connection runs on the relay's read loop; it must not hold it forever.
constexpr std::chrono::seconds kSendTimeout{30};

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

  platform::Socket sock;
  std::uint16_t local_port;
  std::shared_ptr<PeerGate> peers;
};

SshHandler::SshHandler(std::shared_ptr<Logger> log, int ssh_port, NotificationSender notify,
                       std::shared_ptr<PeerGate> peers)
    : log_(std::move(log)),
      ssh_port_(ssh_port),
      notify_(std::move(notify)),
      peers_(std::move(peers)) {}

SshHandler::~SshHandler() {
  std::map<std::string, Session> sessions;
  {
    std::lock_guard lock(mu_);
    sessions.swap(sessions_);
  }
  for (const auto& [id, s] : sessions) endSession(s);
  std::vector<Loop> loops;
  {
    std::lock_guard lock(loops_mu_);
    loops.swap(loops_);
  }
  for (auto& l : loops) {
    if (auto conn = l.conn.lock()) conn->Shutdown();
  }
  for (auto& l : loops) l.thread.join();
}

std::optional<jsonrpc::JsonRpcResponse> SshHandler::Handle(const Context&,
                                                           const jsonrpc::JsonRpcRequest& req) {
  if (req.method == "ssh/open") return handleOpen(req);
  if (req.method == "ssh/data") return handleData(req);
  if (req.method == "ssh/close") return handleClose(req);
  return jsonrpc::ErrorResponse(req, jsonrpc::kMethodNotFound,
                                jsonrpc::UnknownSshMethod(req.method));
}

jsonrpc::MessageHandler SshHandler::AsMessageHandler() {
  return
      [this](const Context& ctx, const jsonrpc::JsonRpcRequest& req) { return Handle(ctx, req); };
}

std::size_t SshHandler::SessionCount() {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

void SshHandler::endSession(const Session& s) {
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

jsonrpc::JsonRpcResponse SshHandler::handleOpen(const jsonrpc::JsonRpcRequest& req) {
  std::string id, shell;
  if (auto st = decodeStrings(req, "SshOpenParams", {{"sessionId", &id}, {"shell", &shell}}); !st) {
    return invalidParams(req, st.error());
  }
  if (id.empty()) {
    return jsonrpc::ErrorResponse(req, jsonrpc::kInvalidParams,
                                  std::string(jsonrpc::kSessionIdRequired));
  }
  log_->Info("ssh/open: dialing local SSH server", {{"sessionId", id}, {"port", ssh_port_}});
  auto conn = dial();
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
    endSession(*displaced);
  }
  reapLoops();
  try {
    startLoop(ctx, id, *conn);
  } catch (const std::system_error& e) {
    // Without a read loop the session would never see output: take it out again.
    {
      std::lock_guard lock(mu_);
      if (auto it = sessions_.find(id); it != sessions_.end() && it->second.conn == *conn) {
        sessions_.erase(it);
      }
    }
    endSession(Session{*conn, ctx});
    Error err = SysError("start read loop", e.code().value());
    log_->Error("ssh/open: cannot start read loop", {{"sessionId", id}, {"error", err}});
    return serverError(req, err.message());
  }
  log_->Info("ssh/open: session ready", {{"sessionId", id}});
  return jsonrpc::ResultResponse(req, std::string(kOpened));
}

jsonrpc::JsonRpcResponse SshHandler::handleData(const jsonrpc::JsonRpcRequest& req) {
  std::string id, data;
  if (auto st = decodeStrings(req, "SshDataParams", {{"sessionId", &id}, {"data", &data}}); !st) {
    return invalidParams(req, st.error());
  }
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
  log_->Info("ssh/data: forwarded", {{"sessionId", id}, {"bytes", bytes.size()}});
  return jsonrpc::ResultResponse(req, std::string(kOk));
}

jsonrpc::JsonRpcResponse SshHandler::handleClose(const jsonrpc::JsonRpcRequest& req) {
  std::string id;
  if (auto st = decodeStrings(req, "SshCloseParams", {{"sessionId", &id}}); !st) {
    return invalidParams(req, st.error());
  }
  std::optional<Session> session;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      session = std::move(it->second);
      sessions_.erase(it);
    }
  }
  if (!session) return serverError(req, std::string(kSessionNotFound));
  endSession(*session);
  reapLoops();
  return jsonrpc::ResultResponse(req, std::string(kClosed));
}

void SshHandler::startLoop(Context ctx, std::string id, std::shared_ptr<Conn> conn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(loops_mu_);
  Loop loop;
  loop.done = done;
  loop.conn = conn;
  loop.thread = std::thread([this, ctx, id = std::move(id), conn, done] {
    readLoop(ctx, id, conn);
    *done = true;
  });
  loops_.push_back(std::move(loop));
}

void SshHandler::reapLoops() {
  std::vector<Loop> finished;
  {
    std::lock_guard lock(loops_mu_);
    for (auto it = loops_.begin(); it != loops_.end();) {
      if (*it->done) {
        finished.push_back(std::move(*it));
        it = loops_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& l : finished) l.thread.join();
}

void SshHandler::readLoop(Context ctx, std::string id, std::shared_ptr<Conn> conn) {
  log_->Info("ssh readLoop: started", {{"sessionId", id}});
  std::vector<char> buf(kOutputChunk);
  while (true) {
    if (ctx.Done()) {
      log_->Info("ssh readLoop: context cancelled", {{"sessionId", id}});
      return;
    }
    auto n = conn->sock.Read(buf.data(), buf.size());
    if (n && *n > 0) {
      boost::json::object params;
      params["sessionId"] = id;
      params["data"] = Base64Encode(std::string_view(buf.data(), *n));
      if (auto st = notify_("ssh/output", params); !st) {
        log_->Warn("ssh readLoop: notify failed",
                   {{"sessionId", id}, {"bytes", *n}, {"error", st.error()}});
      }
      continue;
    }
    Error err = n ? Error("EOF") : n.error();
    log_->Info("ssh readLoop: ended", {{"sessionId", id}, {"error", err}});
    return;
  }
}

}  // namespace orvel::ssh
