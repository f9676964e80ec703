#include "browser/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <mutex>

#include "core/clock.h"
#include "jsonrpc/jsonrpc.h"

namespace orvel::browser {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

constexpr std::string_view kOriginPrefix = "chrome-extension://";
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kMaxCloseReason = 123;
constexpr auto kCloseWriteLimit = 1s;
constexpr unsigned kRefusedStatus = 4401;
constexpr std::int64_t kFailedCode = -32000;

auto asTuple() { return asio::as_tuple(asio::use_awaitable); }

std::string errText(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return "i/o timeout";
  if (ec == websocket::error::closed) return "websocket: close sent";
  if (ec == websocket::error::message_too_big) return "message too big";
  if (ec.category() == asio::error::get_system_category()) return ErrnoText(ec.value());
  return ec.message();
}

using WsStream = websocket::stream<beast::tcp_stream>;

// One slot per forwarded request: whoever removes it from the pending map delivers to it.
using Slot = std::promise<jsonrpc::JsonRpcResponse>;

jsonrpc::JsonRpcResponse failedResponse(std::string message) {
  jsonrpc::JsonRpcResponse r;
  r.error = jsonrpc::JsonRpcError{kFailedCode, std::move(message)};
  return r;
}

// The id's text: a string id is its own text, anything else its JSON form.
std::string idText(const std::string& raw_id) {
  boost::system::error_code ec;
  auto v = boost::json::parse(raw_id, ec);
  if (!ec && v.is_string()) return std::string(v.as_string());
  return raw_id;
}

}  // namespace

std::string ExtensionIdFromOrigin(std::string_view origin) {
  if (!origin.starts_with(kOriginPrefix)) return {};
  std::string_view rest = origin.substr(kOriginPrefix.size());
  if (rest.empty() || rest.find_first_of("/:") != std::string_view::npos) return {};
  return std::string(rest);
}

std::string NextRequestId(std::int64_t now_ns, std::int64_t& last) {
  last = std::max(now_ns, last + 1);
  return "ext-" + std::to_string(last);
}

bool TokenMatches(std::string_view presented, std::string_view expected) {
  if (presented.empty() || presented.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    diff |= static_cast<unsigned char>(presented[i] ^ expected[i]);
  }
  return diff == 0;
}

// One extension connection. The socket and the write queue live on the connection's strand;
// pending and closed are guarded by mu.
struct ExtConn : std::enable_shared_from_this<ExtConn> {
  ExtConn(tcp::socket socket, std::string id)
      : ws(std::move(socket)), extension_id(std::move(id)) {}

  WsStream ws;
  std::string extension_id;

  std::mutex mu;
  std::map<std::string, std::shared_ptr<Slot>> pending;  // guarded by mu
  bool closed = false;                                   // guarded by mu

  // Strand only: frames waiting to be written, one write in flight.
  std::deque<std::pair<std::string, std::string>> queue;  // (id, frame)
  bool writing = false;

  std::shared_ptr<Slot> take(const std::string& id) {
    std::lock_guard lock(mu);
    auto it = pending.find(id);
    if (it == pending.end()) return nullptr;
    auto slot = std::move(it->second);
    pending.erase(it);
    return slot;
  }

  void failAll(const std::string& message) {
    std::map<std::string, std::shared_ptr<Slot>> taken;
    {
      std::lock_guard lock(mu);
      taken.swap(pending);
      closed = true;
    }
    for (auto& [id, slot] : taken) slot->set_value(failedResponse(message));
  }

  // Closes the socket from any thread: the reads and writes in flight end with an error.
  void closeSocket() {
    asio::post(ws.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws).socket().close(ignored);
    });
  }

  void enqueue(std::string id, std::string frame) {
    asio::post(ws.get_executor(),
               [self = shared_from_this(), id = std::move(id), frame = std::move(frame)]() mutable {
                 self->queue.emplace_back(std::move(id), std::move(frame));
                 if (self->writing) return;
                 self->writing = true;
                 asio::co_spawn(self->ws.get_executor(), self->drain(), asio::detached);
               });
  }

  asio::awaitable<void> drain() {
    auto self = shared_from_this();
    while (!queue.empty()) {
      auto [id, frame] = std::move(queue.front());
      queue.pop_front();
      ws.text(true);
      auto [ec, n] = co_await ws.async_write(asio::buffer(frame), asTuple());
      if (ec) {
        if (auto slot = take(id)) {
          slot->set_value(failedResponse("browser extension write failed: " + errText(ec)));
        }
      }
    }
    writing = false;
  }
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(ServerConfig c, asio::io_context& i)
      : cfg(std::move(c)), io(i), strand(asio::make_strand(i)), acceptor(strand) {}

  ServerConfig cfg;
  asio::io_context& io;
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;  // strand only once bound
  std::atomic<int> port{0};

  mutable std::mutex mu;
  std::shared_ptr<ExtConn> conn;  // guarded by mu; the current connection

  std::mutex id_mu;
  std::int64_t last_id = 0;  // guarded by id_mu

  std::string nextId() {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    std::lock_guard lock(id_mu);
    return NextRequestId(now, last_id);
  }

  std::string expectedToken() const {
    if (!cfg.token.empty()) return cfg.token;
    return cfg.token_source ? cfg.token_source() : std::string();
  }

  asio::awaitable<void> acceptLoop() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), asTuple());
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
      if (ec) continue;
      auto ex = socket.get_executor();
      asio::co_spawn(ex, handle(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> handle(tcp::socket socket) {
    auto self = shared_from_this();
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(0);
    stream.expires_after(cfg.hello_timeout);
    auto [rec, rn] = co_await http::async_read(stream, buffer, parser, asTuple());
    if (rec) co_return;
    auto req = parser.release();

    const std::string origin(req[http::field::origin]);
    std::string id = ExtensionIdFromOrigin(origin);
    const bool allowed = !id.empty() && (cfg.allowed_origins.empty() ||
                                         std::ranges::find(cfg.allowed_origins, origin) !=
                                             cfg.allowed_origins.end());
    if (!allowed || !websocket::is_upgrade(req)) {
      http::response<http::string_body> res;
      res.version(req.version());
      res.keep_alive(false);
      if (!allowed) {
        res.result(http::status::forbidden);
        res.body() = "forbidden origin\n";
        cfg.log->Warn("rejected browser ws upgrade: bad origin", {{"origin", origin}});
      } else {
        res.result(http::status::bad_request);
        res.body() = "Bad Request\n";
      }
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.prepare_payload();
      co_await http::async_write(stream, res, asTuple());
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }

    auto c = std::make_shared<ExtConn>(stream.release_socket(), std::move(id));
    // The hello is small: nothing larger is read before the token is checked.
    c->ws.read_message_max(cfg.max_hello);
    beast::get_lowest_layer(c->ws).expires_after(cfg.hello_timeout);
    if (auto [aec] = co_await c->ws.async_accept(req, asTuple()); aec) co_return;

    // The stream's own expiry would close the socket, leaving no way to say why: a timer
    // cancels the read instead, and the close frame still goes out.
    beast::get_lowest_layer(c->ws).expires_never();
    auto timed_out = std::make_shared<bool>(false);
    asio::steady_timer hello_timer(c->ws.get_executor(), cfg.hello_timeout);
    hello_timer.async_wait([timed_out, c](const beast::error_code& ec) {
      if (ec) return;
      *timed_out = true;
      beast::get_lowest_layer(c->ws).cancel();
    });
    auto hello = co_await awaitHello(*c, timed_out);
    hello_timer.cancel();
    if (!hello) {
      const std::string reason = hello.error().message();
      cfg.log->Warn("browser hello failed, closing",
                    {{"error", reason}, {"extensionId", c->extension_id}});
      if (reason.size() <= kMaxCloseReason) co_await writeRefusal(*c, reason);
      beast::error_code ignored;
      beast::get_lowest_layer(c->ws).socket().close(ignored);
      co_return;
    }
    c->ws.read_message_max(cfg.max_message);

    std::shared_ptr<ExtConn> previous;
    {
      std::lock_guard lock(mu);
      previous = std::exchange(conn, c);
    }
    if (previous) {
      previous->closeSocket();
      previous->failAll("Browser extension reconnected; request superseded");
    }
    cfg.log->Info("browser extension connected", {{"extensionId", c->extension_id}});
    if (cfg.on_state_change) cfg.on_state_change(true);
    co_await readLoop(c);
  }

  // The close frame with status 4401, written as raw bytes: the WebSocket layer refuses to
  // write once a read of it has been cancelled.
  static asio::awaitable<void> writeRefusal(ExtConn& c, std::string_view reason) {
    std::string frame;
    frame.push_back(static_cast<char>(0x88));  // FIN + close
    frame.push_back(static_cast<char>(2 + reason.size()));
    frame.push_back(static_cast<char>(kRefusedStatus >> 8));
    frame.push_back(static_cast<char>(kRefusedStatus & 0xff));
    frame.append(reason);
    auto& stream = beast::get_lowest_layer(c.ws);
    stream.expires_after(kCloseWriteLimit);
    co_await asio::async_write(stream, asio::buffer(frame), asTuple());
  }

  asio::awaitable<Status> awaitHello(ExtConn& c, std::shared_ptr<bool> timed_out) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await c.ws.async_read(buffer, asTuple());
    if (ec) co_return Failf("read hello: {}", *timed_out ? "i/o timeout" : errText(ec));
    const std::string text = beast::buffers_to_string(buffer.data());
    auto req = jsonrpc::DecodeRequest(text);
    if (!req) co_return Fail(Wrap("parse hello", req.error()));
    if (req->method != "browser/hello") {
      co_return Failf("expected browser/hello, got {}",
                      boost::json::serialize(boost::json::string(req->method)));
    }
    std::string token;
    if (!req->params.empty() && req->params != "null") {
      boost::system::error_code pec;
      auto params = boost::json::parse(req->params, pec);
      if (pec || !params.is_object()) {
        co_return Failf("parse hello params: {}", pec ? pec.message() : "want an object");
      }
      if (const auto* t = params.as_object().if_contains("token")) {
        if (!t->is_string()) co_return Failf("parse hello params: token is not a string");
        token = std::string(t->as_string());
      }
    }
    if (!TokenMatches(token, expectedToken())) co_return Failf("invalid pairing token");
    jsonrpc::JsonRpcResponse ack;
    ack.id = req->id.empty() ? "null" : req->id;
    ack.result = R"({"ok":true})";
    auto frame = jsonrpc::EncodeResponse(ack);
    if (!frame) co_return Fail(Wrap("write hello ack", frame.error()));
    c.ws.text(true);
    auto [wec, wn] = co_await c.ws.async_write(asio::buffer(*frame), asTuple());
    if (wec) co_return Failf("write hello ack: {}", errText(wec));
    co_return Ok();
  }

  asio::awaitable<void> readLoop(std::shared_ptr<ExtConn> c) {
    beast::flat_buffer buffer;
    for (;;) {
      // Only data frames move the deadline: a peer that merely answers pings is gone.
      beast::get_lowest_layer(c->ws).expires_after(cfg.idle_timeout);
      buffer.clear();
      auto [ec, n] = co_await c->ws.async_read(buffer, asTuple());
      if (ec) break;
      auto resp = jsonrpc::DecodeResponse(beast::buffers_to_string(buffer.data()));
      if (!resp || resp->id.empty() || resp->id == "null") continue;
      if (auto slot = c->take(idText(resp->id))) slot->set_value(std::move(*resp));
    }
    beast::error_code ignored;
    beast::get_lowest_layer(c->ws).socket().close(ignored);
    c->failAll("Browser extension disconnected");
    {
      std::lock_guard lock(mu);
      if (conn == c) conn.reset();
    }
    if (cfg.on_state_change) cfg.on_state_change(false);
    cfg.log->Info("browser extension disconnected", {{"extensionId", c->extension_id}});
  }
};

Server::Server(ServerConfig config, boost::asio::io_context& io)
    : impl_(std::make_shared<Impl>(std::move(config), io)) {}

Server::~Server() = default;

int Server::Port() const { return impl_->port.load(); }

bool Server::Connected() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conn != nullptr;
}

Status Server::Run(const Context& ctx, const std::function<void(bool)>& ready) {
  Impl& s = *impl_;
  auto fail = [&](const Error& e) {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    if (ready) ready(false);
    return Fail(Wrap("browser server bind", e));
  };
  const std::size_t colon = s.cfg.addr.rfind(':');
  if (colon == std::string::npos) return fail(Errorf("missing port in address {}", s.cfg.addr));
  beast::error_code ec;
  const auto address = asio::ip::make_address(s.cfg.addr.substr(0, colon), ec);
  if (ec) return fail(Errorf("listen tcp {}: {}", s.cfg.addr, ec.message()));
  int port = 0;
  try {
    port = std::stoi(s.cfg.addr.substr(colon + 1));
  } catch (...) {
    return fail(Errorf("listen tcp {}: invalid port", s.cfg.addr));
  }
  const tcp::endpoint ep(address, static_cast<unsigned short>(port));
  auto op = [&](std::string_view what, beast::error_code e) {
    return fail(Errorf("listen tcp {}: {}: {}", s.cfg.addr, what, errText(e)));
  };
  if (s.acceptor.open(ep.protocol(), ec); ec) return op("socket", ec);
  if (s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return op("socket", ec);
  if (s.acceptor.bind(ep, ec); ec) return op("bind", ec);
  if (s.acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return op("listen", ec);
  s.port = s.acceptor.local_endpoint(ec).port();
  if (ready) ready(true);
  s.cfg.log->Info("browser extension server listening", {{"addr", s.cfg.addr}});
  asio::co_spawn(s.strand, s.acceptLoop(), asio::detached);

  ctx.Wait();
  std::promise<void> stopped;
  asio::post(s.strand, [&s, &stopped] {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    stopped.set_value();
  });
  stopped.get_future().wait();
  std::shared_ptr<ExtConn> current;
  {
    std::lock_guard lock(s.mu);
    current = s.conn;
  }
  if (current) current->closeSocket();
  return Ok();
}

Result<std::string> Server::SendRequest(const Context& ctx, std::string_view method,
                                        std::string_view raw_params) {
  Impl& s = *impl_;
  std::shared_ptr<ExtConn> c;
  {
    std::lock_guard lock(s.mu);
    c = s.conn;
  }
  if (!c) return Failf("{}", kNotConnected);
  const std::string id = s.nextId();
  auto slot = std::make_shared<Slot>();
  auto answer = slot->get_future();
  {
    std::lock_guard lock(c->mu);
    if (c->closed) return Failf("browser extension disconnected");
    c->pending.emplace(id, slot);
  }
  jsonrpc::JsonRpcRequest req;
  req.id = boost::json::serialize(boost::json::string(id));
  req.method = std::string(method);
  req.params = std::string(raw_params);
  auto frame = jsonrpc::EncodeRequest(req);
  if (!frame) {
    c->take(id);
    return Fail(Wrap("browser extension write failed", frame.error()));
  }
  c->enqueue(id, std::move(*frame));

  auto limit = Context::Clock::now() + s.cfg.forward_timeout;
  if (auto d = ctx.Deadline(); d && *d < limit) limit = *d;
  // The name of the tool, for the log.
  std::string tool;
  {
    boost::system::error_code pec;
    auto v = boost::json::parse(raw_params, pec);
    if (!pec && v.is_object()) {
      if (const auto* n = v.as_object().if_contains("name"); n && n->is_string()) {
        tool = std::string(n->as_string());
      }
    }
  }
  for (;;) {
    if (answer.wait_for(50ms) == std::future_status::ready) break;
    if (ctx.Done() && !(ctx.Deadline() && Context::Clock::now() >= *ctx.Deadline())) {
      c->take(id);
      return Failf("browser tool call cancelled");
    }
    if (Context::Clock::now() >= limit) {
      if (!c->take(id)) continue;  // answered just now
      s.cfg.log->Warn("browser tool call timed out", {{"tool", tool}});
      return Failf("browser extension timed out");
    }
  }
  jsonrpc::JsonRpcResponse resp = answer.get();
  if (resp.error) {
    s.cfg.log->Warn("browser tool call failed", {{"tool", tool}, {"error", resp.error->message}});
    return Fail(Error(resp.error->message));
  }
  return std::move(resp.result);
}

}  // namespace orvel::browser
