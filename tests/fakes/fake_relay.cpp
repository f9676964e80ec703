#include "tests/fakes/fake_relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "core/json.h"
#include "relay/maybe_tls_stream.h"

namespace orvel::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Outgoing {
  FakeRelay::FrameKind kind = FakeRelay::FrameKind::kText;
  std::string data;
  int code = 1000;
};

// One accepted WebSocket connection. Everything but `number` is touched on the I/O thread.
struct Conn {
  Conn(int n, tcp::socket socket, ssl::context* tls) : number(n), ws(std::move(socket), tls) {}
  int number;
  websocket::stream<net::MaybeTlsStream> ws;
  std::deque<Outgoing> out;
  bool writing = false;
  bool silent = false;
};

// Whether a decoded text frame is a request or notification (it has a string "method").
// Split without a value tree, so a large answer (a whole file) costs the fake little.
bool hasMethod(std::string_view frame) {
  auto members = json::ScanObject(frame);
  if (!members) return false;
  const json::RawMember* method = nullptr;
  for (const auto& m : *members) {
    if (m.key == "method") method = &m;  // the last duplicate wins
  }
  return method && method->raw.starts_with('"');
}

}  // namespace

struct FakeRelay::Impl {
  Options options;
  std::optional<ssl::context> tls_ctx;  // outlives the I/O context and every stream
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  int port = 0;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Guarded by mu.
  std::vector<std::shared_ptr<Conn>> conns;  // index = number - 1
  std::vector<bool> open;                    // index = number - 1
  std::vector<Upgrade> upgrades;
  std::vector<Frame> frames;
  std::vector<std::pair<int, jsonrpc::JsonRpcResponse>> responses;
  std::map<std::string, size_t, std::less<>> response_index;  // first response per raw id
  // Notifications by method, each with how many AwaitNotification has returned; indexed so
  // that tests streaming thousands of them (terminal output) stay linear.
  struct Stream {
    std::vector<jsonrpc::JsonRpcRequest> items;
    size_t taken = 0;
  };
  std::map<std::string, Stream, std::less<>> notifications;
  int refuse_left = 0;
  int refuse_status = 503;
  std::int64_t next_id = 1;

  void record(Frame f) {
    {
      std::lock_guard lock(mu);
      if (f.kind == FrameKind::kText) {
        if (hasMethod(f.data)) {
          if (auto req = jsonrpc::DecodeRequest(f.data); req && req->IsNotification()) {
            notifications[req->method].items.push_back(std::move(*req));
          }
        } else if (auto resp = jsonrpc::DecodeResponse(f.data)) {
          response_index.emplace(resp->id, responses.size());
          responses.emplace_back(f.connection, std::move(*resp));
        }
      }
      frames.push_back(std::move(f));
    }
    cv.notify_all();
  }

  void markClosed(int number) {
    {
      std::lock_guard lock(mu);
      open[number - 1] = false;
    }
    cv.notify_all();
  }

  std::shared_ptr<Conn> newestOpenLocked() const {
    for (size_t i = conns.size(); i > 0; --i) {
      if (open[i - 1]) return conns[i - 1];
    }
    return nullptr;
  }

  int refusalFor(const http::request<http::string_body>& req, const std::string& target,
                 const std::optional<std::string>& auth) {
    std::lock_guard lock(mu);
    if (refuse_left > 0) {
      --refuse_left;
      return refuse_status;
    }
    if (!websocket::is_upgrade(req)) return 400;
    if (target != "/v1/remote/" + options.remote_id + "/ws") return 404;
    if (!options.secret.empty() && auth != "Bearer " + options.secret) return 401;
    return 0;
  }

  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) {
        if (!acceptor.is_open()) co_return;
        continue;
      }
      asio::co_spawn(ioc, session(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    // Upgrade handling happens on a connection that is numbered only once it is accepted.
    auto conn = std::make_shared<Conn>(0, std::move(socket), tls_ctx ? &*tls_ctx : nullptr);
    auto& stream = conn->ws.next_layer();
    if (auto* tls = stream.tls()) {
      auto [ec] = co_await tls->async_handshake(ssl::stream_base::server, kTuple);
      if (ec) co_return;
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    if (auto [ec, n] = co_await http::async_read(stream, buffer, req, kTuple); ec) co_return;

    Upgrade upgrade;
    upgrade.target = std::string(req.target());
    if (auto it = req.find(http::field::authorization); it != req.end()) {
      upgrade.authorization = std::string(it->value());
    }
    const int refusal = refusalFor(req, upgrade.target, upgrade.authorization);
    upgrade.status = refusal ? refusal : 101;
    {
      std::lock_guard lock(mu);
      upgrades.push_back(upgrade);
    }
    if (refusal) {
      http::response<http::string_body> res{static_cast<http::status>(refusal), req.version()};
      res.set(http::field::content_type, "text/plain");
      res.body() = std::string(http::obsolete_reason(res.result())) + "\n";
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(stream, res, kTuple);
      error_code ignored;
      stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
      stream.next_layer().close(ignored);
      co_return;
    }

    conn->ws.read_message_max(0);
    Conn* raw = conn.get();
    conn->ws.control_callback([this, raw](websocket::frame_type kind, beast::string_view data) {
      if (kind == websocket::frame_type::close) {
        record(Frame{raw->number, FrameKind::kClose, std::to_string(raw->ws.reason().code)});
        return;
      }
      record(Frame{raw->number,
                   kind == websocket::frame_type::ping ? FrameKind::kPing : FrameKind::kPong,
                   std::string(data)});
    });
    if (auto [ec] = co_await conn->ws.async_accept(req, kTuple); ec) co_return;
    {
      std::lock_guard lock(mu);
      conns.push_back(conn);
      open.push_back(true);
      conn->number = static_cast<int>(conns.size());
    }
    cv.notify_all();
    const int number = conn->number;

    for (;;) {
      beast::flat_buffer data;
      auto [ec, n] = co_await conn->ws.async_read(data, kTuple);
      if (ec) break;
      record(Frame{number, conn->ws.got_text() ? FrameKind::kText : FrameKind::kBinary,
                   beast::buffers_to_string(data.data())});
    }
    // A silent connection stays open until Drop(): only its reading was cancelled.
    if (!conn->silent) {
      error_code ignored;
      conn->ws.next_layer().next_layer().close(ignored);
      markClosed(number);
    }
  }

  // Runs on the I/O thread.
  void enqueue(const std::shared_ptr<Conn>& c, Outgoing o) {
    c->out.push_back(std::move(o));
    writeNext(c);
  }

  void writeNext(const std::shared_ptr<Conn>& c) {
    if (c->writing || c->out.empty()) return;
    c->writing = true;
    auto done = [this, c](error_code ec, std::size_t = 0) {
      c->out.pop_front();
      c->writing = false;
      if (ec) {
        c->out.clear();
        return;
      }
      writeNext(c);
    };
    Outgoing& o = c->out.front();
    switch (o.kind) {
      case FrameKind::kPing:
        c->ws.async_ping(websocket::ping_data(o.data), [done](error_code ec) { done(ec); });
        break;
      case FrameKind::kClose: {
        websocket::close_reason reason(static_cast<std::uint16_t>(o.code));
        reason.reason.assign(o.data.data(), o.data.size());
        c->ws.async_close(reason, [done](error_code ec) { done(ec); });
      } break;
      default:
        c->ws.text(o.kind == FrameKind::kText);
        c->ws.async_write(asio::buffer(o.data), done);
        break;
    }
  }

  Status send(Outgoing o) {
    std::shared_ptr<Conn> c;
    {
      std::lock_guard lock(mu);
      c = newestOpenLocked();
    }
    if (!c) return Failf("fake relay: no open connection");
    asio::post(ioc, [this, c, o = std::move(o)]() mutable { enqueue(c, std::move(o)); });
    return Ok();
  }

  template <class Pred>
  bool waitFor(std::chrono::milliseconds timeout, Pred pred) const {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, pred);
  }
};

FakeRelay::FakeRelay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<FakeRelay>> FakeRelay::Start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  if (impl->options.tls) {
    impl->tls_ctx.emplace(ssl::context::tls_server);
    error_code ec;
    const auto& id = *impl->options.tls;
    impl->tls_ctx->use_certificate_chain(asio::buffer(id.cert_pem), ec);
    if (!ec) impl->tls_ctx->use_private_key(asio::buffer(id.key_pem), ssl::context::pem, ec);
    if (ec) return Failf("fake relay: tls identity: {}", ec.message());
  }
  error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Failf("fake relay: listen: {}", ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  Impl* raw = impl.get();
  asio::co_spawn(raw->ioc, raw->AcceptLoop(), asio::detached);
  raw->thread = std::thread([raw] { raw->ioc.run(); });
  return std::unique_ptr<FakeRelay>(new FakeRelay(std::move(impl)));
}

FakeRelay::~FakeRelay() {
  Impl* impl = impl_.get();
  asio::post(impl->ioc, [impl] {
    error_code ignored;
    impl->acceptor.close(ignored);
    std::lock_guard lock(impl->mu);
    for (auto& c : impl->conns) c->ws.next_layer().next_layer().close(ignored);
  });
  // Sessions still in their upgrade are not tracked: stop the loop rather than wait for them.
  asio::post(impl->ioc, [impl] { impl->ioc.stop(); });
  impl->thread.join();
  std::lock_guard lock(impl->mu);
  impl->conns.clear();
}

int FakeRelay::Port() const { return impl_->port; }

std::string FakeRelay::BaseUrl() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->options.tls ? "https" : "http", impl_->port);
}

int FakeRelay::Connections() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->conns.size());
}

bool FakeRelay::WaitForConnections(int n, std::chrono::milliseconds timeout) const {
  return impl_->waitFor(timeout, [&] { return static_cast<int>(impl_->conns.size()) >= n; });
}

bool FakeRelay::IsOpen(int connection) const {
  std::lock_guard lock(impl_->mu);
  return connection >= 1 && connection <= static_cast<int>(impl_->open.size()) &&
         impl_->open[connection - 1];
}

bool FakeRelay::WaitForClosed(int connection, std::chrono::milliseconds timeout) const {
  return impl_->waitFor(timeout, [&] {
    return connection >= 1 && connection <= static_cast<int>(impl_->open.size()) &&
           !impl_->open[connection - 1];
  });
}

std::vector<FakeRelay::Upgrade> FakeRelay::Upgrades() const {
  std::lock_guard lock(impl_->mu);
  return impl_->upgrades;
}

std::vector<FakeRelay::Frame> FakeRelay::Frames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames;
}

Status FakeRelay::SendText(std::string frame) {
  return impl_->send(Outgoing{FrameKind::kText, std::move(frame)});
}

Status FakeRelay::SendPing(std::string payload) {
  return impl_->send(Outgoing{FrameKind::kPing, std::move(payload)});
}

Status FakeRelay::SendClose(int code, std::string reason) {
  return impl_->send(Outgoing{FrameKind::kClose, std::move(reason), code});
}

Result<std::string> FakeRelay::SendRequest(std::string_view method, std::string_view params) {
  std::int64_t id;
  {
    std::lock_guard lock(impl_->mu);
    id = impl_->next_id++;
  }
  std::string frame = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":";
  json::AppendString(frame, method);
  if (!params.empty()) {
    frame += ",\"params\":";
    frame += params;
  }
  frame += "}";
  if (auto st = SendText(std::move(frame)); !st) return Fail(st.error());
  return std::to_string(id);
}

Result<jsonrpc::JsonRpcResponse> FakeRelay::AwaitResponse(std::string_view id,
                                                          std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  auto& index = impl_->response_index;
  if (!impl_->cv.wait_for(lock, timeout, [&] { return index.find(id) != index.end(); })) {
    return Failf("fake relay: no response with id {} within {}ms", id, timeout.count());
  }
  return impl_->responses[index.find(id)->second].second;
}

Result<jsonrpc::JsonRpcResponse> FakeRelay::Call(std::string_view method, std::string_view params,
                                                 std::chrono::milliseconds timeout) {
  auto id = SendRequest(method, params);
  if (!id) return Fail(id.error());
  return AwaitResponse(*id, timeout);
}

std::vector<std::pair<int, jsonrpc::JsonRpcResponse>> FakeRelay::Responses() const {
  std::lock_guard lock(impl_->mu);
  return impl_->responses;
}

Result<jsonrpc::JsonRpcRequest> FakeRelay::AwaitNotification(std::string_view method,
                                                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  auto it = impl_->notifications.find(method);
  if (it == impl_->notifications.end()) {
    it = impl_->notifications.emplace(std::string(method), Impl::Stream{}).first;
  }
  Impl::Stream& stream = it->second;  // map nodes are stable
  if (!impl_->cv.wait_for(lock, timeout, [&] { return stream.items.size() > stream.taken; })) {
    return Failf("fake relay: no notification {} within {}ms", method, timeout.count());
  }
  return stream.items[stream.taken++];
}

std::vector<jsonrpc::JsonRpcRequest> FakeRelay::Notifications(std::string_view method) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->notifications.find(method);
  return it == impl_->notifications.end() ? std::vector<jsonrpc::JsonRpcRequest>{}
                                          : it->second.items;
}

void FakeRelay::Drop() {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(impl_->mu);
    c = impl_->newestOpenLocked();
  }
  if (!c) return;
  Impl* impl = impl_.get();
  asio::post(impl->ioc, [impl, c] {
    error_code ignored;
    c->ws.next_layer().next_layer().close(ignored);
    // A silent connection has no read left to notice the close.
    if (c->silent) impl->markClosed(c->number);
  });
  impl_->waitFor(5s, [&] { return !impl_->open[c->number - 1]; });
}

void FakeRelay::GoSilent() {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(impl_->mu);
    c = impl_->newestOpenLocked();
  }
  if (!c) return;
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;
  asio::post(impl_->ioc, [&, c] {
    c->silent = true;
    error_code ignored;
    c->ws.next_layer().next_layer().cancel(ignored);
    std::lock_guard lock(done_mu);
    done = true;
    done_cv.notify_all();
  });
  std::unique_lock lock(done_mu);
  done_cv.wait(lock, [&] { return done; });
}

void FakeRelay::RefuseNext(int n, int status) {
  std::lock_guard lock(impl_->mu);
  impl_->refuse_left = n;
  impl_->refuse_status = status;
}

}  // namespace orvel::fakes
