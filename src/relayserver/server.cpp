#include "relayserver/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/base64.h"
#include "core/json.h"
#include "relayserver/catalogue.h"
#include "relayserver/crypto.h"
#include "relayserver/db_thread.h"
#include "relayserver/http.h"
#include "relayserver/mcp.h"
#include "relayserver/rest.h"
#include "relayserver/routes.h"
#include "relayserver/tunnel_front.h"
#include "relayserver/update_site.h"

namespace orvel::relayserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Plain = beast::tcp_stream;
using Tls = beast::ssl_stream<beast::tcp_stream>;
using beast::error_code;

constexpr auto kHeaderTimeout = std::chrono::seconds(30);
// Sending one file of the update site (a build of tens of MB) to a slow client.
constexpr auto kFileWriteTimeout = std::chrono::minutes(10);
constexpr std::size_t kMaxMcpBody = 64u << 20;  // an MCP write_file of 10 MiB in base64
constexpr std::size_t kMaxOtherBody = 1u << 20;
// The most Beast reads into a buffer at once; a large body is read in steps of this size.
constexpr std::size_t kBodyReadStep = 64u << 10;
constexpr std::size_t kMaxSshMessage = 1u << 20;
// A queued frame past this size is a large tool call (an SSH message, base64 and all, is less).
constexpr std::size_t kLargeFrame = 2u << 20;
// Large frames waiting for one link: two of the biggest MCP bodies.
constexpr std::size_t kMaxLargeQueuedBytes = 2 * kMaxMcpBody;
// A terminal's output waiting for a slow SSH client; past this the session is closed.
constexpr std::size_t kMaxSshQueuedBytes = 8u << 20;
// A link's read buffer is given back after a frame bigger than this.
constexpr std::size_t kKeptBufferCapacity = 1u << 20;
// How long accepting pauses when the process is out of descriptors or memory.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
constexpr int kMaxSshInFlight = 16;

auto ec_token(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

using Counts = std::unordered_map<std::string, std::size_t>;

// Counts one more for key unless it has reached limit. Keys are kept only while counted, so
// the table stays as small as what is open.
bool take(Counts& counts, const std::string& key, std::size_t limit) {
  auto it = counts.find(key);
  if ((it == counts.end() ? 0 : it->second) >= limit) return false;
  ++counts[key];
  return true;
}

void giveBack(Counts& counts, const std::string& key) {
  auto it = counts.find(key);
  if (it != counts.end() && --it->second == 0) counts.erase(it);
}

// Everything but the body, which the caller moves or copies as it needs.
HttpRequest toPlain(const http::request<http::string_body>& req) {
  HttpRequest out;
  out.method = std::string(req.method_string());
  std::string_view target = req.target();
  auto q = target.find('?');
  out.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) out.query = std::string(target.substr(q + 1));
  for (const auto& field : req) {
    std::string name(field.name_string());
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    out.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  return out;
}

http::response<http::string_body> toBeast(HttpResponse res, unsigned version, bool keep) {
  http::response<http::string_body> out{static_cast<http::status>(res.status), version};
  out.set(http::field::server, "orvel-relay");
  if (!res.content_type.empty()) out.set(http::field::content_type, res.content_type);
  out.set(http::field::cache_control, "no-store");
  // A name's first value replaces the default; further ones (Set-Cookie) are added beside it.
  for (auto it = res.headers.begin(); it != res.headers.end(); ++it) {
    const bool again = std::any_of(
        res.headers.begin(), it, [&](const auto& h) { return beast::iequals(h.first, it->first); });
    if (again) {
      out.insert(it->first, it->second);
    } else {
      out.set(it->first, it->second);
    }
  }
  out.body() = std::move(res.body);
  out.keep_alive(keep);
  out.prepare_payload();
  return out;
}

// A file answer (the update site's builds) streamed from disk rather than held in memory. A file
// that went away since the route found it is answered 404.
template <class Stream>
asio::awaitable<void> writeFile(Stream& stream, const HttpResponse& res, unsigned version,
                                bool keep, error_code& ec) {
  http::response<http::file_body> out{static_cast<http::status>(res.status), version};
  out.body().open(res.file.c_str(), beast::file_mode::scan, ec);
  if (ec) {
    auto missing = toBeast(HttpResponse::Text(404, "not found"), version, keep);
    co_await http::async_write(stream, missing, ec_token(ec));
    co_return;
  }
  out.set(http::field::server, "orvel-relay");
  out.set(http::field::content_type, res.content_type);
  out.set(http::field::cache_control, "no-store");
  out.keep_alive(keep);
  out.prepare_payload();
  co_await http::async_write(stream, out, ec_token(ec));
}

// Runs fn (store statements) on the database thread and resumes the calling coroutine on its
// own executor with fn's result, so the I/O thread serves other connections meanwhile.
// References fn holds into the coroutine's frame stay valid: the frame waits for the result.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> onDb(DbThread& db, F fn) {
  using R = std::invoke_result_t<F&>;
  auto initiate = [&db](auto handler, F job) {
    // Counts as work of the io_context until the result is handed back.
    auto ex = asio::prefer(asio::get_associated_executor(handler),
                           asio::execution::outstanding_work.tracked);
    db.Post([handler = std::move(handler), job = std::move(job), ex = std::move(ex)]() mutable {
      R result = job();
      asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
      std::move(initiate), asio::use_awaitable, std::move(fn));
}

}  // namespace

struct Server::Impl {
  Impl(const ServerOptions& o, Store& s, std::shared_ptr<Logger> l)
      : options(o),
        store(s),
        log(std::move(l)),
        warn(log),
        hub(store, db, log, o.call_timeout, o.limits.links_per_account),
        rest(store, hub, log, o.limits.remotes_per_account),
        control(asio::make_strand(ioc)),
        acceptor(control),
        expiry(control) {}

  class Connection;
  class LargeSlot;

  template <class Stream>
  asio::awaitable<void> serveHttp(Stream stream, std::unique_ptr<Connection> conn);
  template <class Stream>
  asio::awaitable<void> upgrade(Stream stream, http::request<http::string_body> req,
                                Connection& conn);
  // Counts a new connection from the address; null when the address has too many already.
  std::unique_ptr<Connection> admit(const std::string& address);
  // How long a connection may wait for the head of its next request.
  std::chrono::milliseconds headerTimeout(const Connection& conn);
  // A place among the large requests for the account; null when there is none.
  std::unique_ptr<LargeSlot> takeLargeSlot(const std::string& account_id);
  asio::awaitable<HttpResponse> dispatch(HttpRequest req);
  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> expiryLoop();

  ServerOptions options;
  Store& store;
  std::shared_ptr<Logger> log;
  // What a peer can repeat at will (refused connections, cut links) is logged through this.
  LogLimiter warn;
  // Every store statement runs here, never on an I/O thread.
  DbThread db;
  Hub hub;
  RestApi rest;
  std::unique_ptr<McpEndpoint> mcp;
  std::unique_ptr<WebUi> web;
  std::unique_ptr<TunnelFront> tunnels;
  std::unique_ptr<UpdateSite> update_site;
  std::unique_ptr<HttpRoutes> routes;
  std::string public_url;

  // Declared before the io_context: connections it destroys at the end give their counts back.
  std::mutex conn_mu;
  std::unordered_map<std::string, std::size_t> by_address;  // guarded by conn_mu
  std::size_t unauthenticated = 0;                          // guarded by conn_mu
  std::mutex large_mu;
  std::size_t large_total = 0;                                    // guarded by large_mu
  std::unordered_map<std::string, std::size_t> large_by_account;  // guarded by large_mu

  asio::io_context ioc;
  std::optional<ssl::context> tls;
  // The accept loop, the expiry loop and Stop touch the acceptor and the timer only here.
  asio::strand<asio::io_context::executor_type> control;
  tcp::acceptor acceptor;
  asio::steady_timer expiry;
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
  std::atomic<bool> stopped = false;  // read by the expiry loop on an I/O thread
};

// One accepted connection's share of its address's count and, until it shows a valid
// credential, of the unauthenticated count; both given back when the connection ends.
class Server::Impl::Connection {
 public:
  Connection(Impl& impl, std::string address) : impl_(impl), address_(std::move(address)) {}
  ~Connection() {
    std::lock_guard lock(impl_.conn_mu);
    if (!authenticated_) --impl_.unauthenticated;
    giveBack(impl_.by_address, address_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Authenticated() {
    std::lock_guard lock(impl_.conn_mu);
    if (authenticated_) return;
    authenticated_ = true;
    --impl_.unauthenticated;
  }
  bool authenticated() const {
    std::lock_guard lock(impl_.conn_mu);
    return authenticated_;
  }

 private:
  Impl& impl_;
  const std::string address_;
  bool authenticated_ = false;  // guarded by impl_.conn_mu
};

class Server::Impl::LargeSlot {
 public:
  LargeSlot(Impl& impl, std::string account_id) : impl_(impl), account_id_(std::move(account_id)) {}
  ~LargeSlot() {
    std::lock_guard lock(impl_.large_mu);
    --impl_.large_total;
    giveBack(impl_.large_by_account, account_id_);
  }
  LargeSlot(const LargeSlot&) = delete;
  LargeSlot& operator=(const LargeSlot&) = delete;

 private:
  Impl& impl_;
  const std::string account_id_;
};

std::unique_ptr<Server::Impl::Connection> Server::Impl::admit(const std::string& address) {
  {
    std::lock_guard lock(conn_mu);
    if (!take(by_address, address, options.limits.connections_per_address)) return nullptr;
    ++unauthenticated;
  }
  return std::make_unique<Connection>(*this, address);
}

std::chrono::milliseconds Server::Impl::headerTimeout(const Connection& conn) {
  if (conn.authenticated()) return kHeaderTimeout;
  std::lock_guard lock(conn_mu);
  if (unauthenticated > options.limits.unauthenticated_pressure) {
    return std::min<std::chrono::milliseconds>(options.limits.pressure_idle, kHeaderTimeout);
  }
  return kHeaderTimeout;
}

std::unique_ptr<Server::Impl::LargeSlot> Server::Impl::takeLargeSlot(
    const std::string& account_id) {
  {
    std::lock_guard lock(large_mu);
    if (large_total >= options.limits.large_requests ||
        !take(large_by_account, account_id, options.limits.large_requests_per_account)) {
      return nullptr;
    }
    ++large_total;
  }
  return std::make_unique<LargeSlot>(*this, account_id);
}

namespace {

// One upgraded WebSocket: a remote's relay link or an SSH endpoint session. Runs on the
// connection's strand; SendText, Output and Close may be called from any thread.
template <class Stream>
class WsSession : public LinkWriter,
                  public SshSink,
                  public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Stream&& stream, Server::Impl& impl)
      : ws_(std::move(stream)), impl_(impl), signal_(ws_.get_executor()) {}

  void SendText(std::string frame) override { post(false, std::move(frame)); }
  void Output(std::string bytes) override { post(true, std::move(bytes)); }
  void Close() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->closeNow(); });
  }
  void CloseReplaced() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
      self->close_reason_ = jsonrpc::kLinkReplaced;
      self->closeNow();
    });
  }

  asio::awaitable<void> RunRelay(http::request<http::string_body> req, RemoteRecord remote) {
    if (!co_await accept(req, impl_.options.max_link_message)) co_return;
    req = {};  // an idle link keeps nothing of its opening request
    peer_ = remote.id;
    max_queued_bytes_ = impl_.options.limits.link_queue_bytes;
    std::uint64_t link = impl_.hub.Attach(remote, this->shared_from_this());
    beast::flat_buffer buffer;
    error_code ec;
    for (;;) {
      co_await ws_.async_read(buffer, ec_token(ec));
      if (ec) break;
      std::string_view frame(static_cast<const char*>(buffer.data().data()), buffer.size());
      impl_.hub.OnFrame(remote.id, link, frame);
      buffer.consume(buffer.size());
      if (buffer.capacity() > kKeptBufferCapacity) buffer.shrink_to_fit();
    }
    const bool was_cut = cut_;
    closed_ = true;
    queue_.clear();
    if (ec == beast::error::timeout) {
      impl_.warn.Warn("remote link silent for too long", {{"remoteId", remote.id}});
    } else if (ec == websocket::error::message_too_big) {
      impl_.warn.Warn("remote link dropped: a frame was over the limit",
                      {{"remoteId", remote.id}, {"limit", impl_.options.max_link_message}});
    } else if (!was_cut && ec != websocket::error::closed && ec != asio::error::eof &&
               ec != asio::error::operation_aborted) {
      impl_.warn.Warn("remote link dropped", {{"remoteId", remote.id}, {"reason", ec.message()}});
    }
    impl_.hub.Detach(remote.id, link);
  }

  asio::awaitable<void> RunSsh(http::request<http::string_body> req, RemoteRecord remote) {
    if (!co_await accept(req, kMaxSshMessage)) co_return;
    req = {};
    peer_ = remote.id;
    ws_.binary(true);
    max_queued_bytes_ = kMaxSshQueuedBytes;
    auto sid = RandomHex(16);
    if (!sid) co_return;
    const std::string session = *sid;
    Hub& hub = impl_.hub;
    hub.AddSshSession(remote.id, session, this->weak_from_this());
    impl_.log->Info("ssh session opened", {{"remoteId", remote.id}, {"sessionId", session}});

    std::weak_ptr<WsSession> weak = this->weak_from_this();
    auto settle = [weak](Result<jsonrpc::JsonRpcResponse> r) {
      auto self = weak.lock();
      if (!self) return;
      bool failed = !r || r->error.has_value();
      asio::post(self->ws_.get_executor(), [self, failed] {
        --self->in_flight_;
        if (failed) self->closeNow();
        self->signal_.cancel();
      });
    };
    auto params = [&session](std::string_view data, bool with_data) {
      boost::json::object p;
      p["sessionId"] = session;
      if (with_data) p["data"] = Base64Encode(data);
      return json::Write(p);
    };
    boost::json::object open;
    open["sessionId"] = session;
    open["shell"] = "";
    ++in_flight_;
    hub.Call(remote.id, "ssh/open", json::Write(open), settle);

    beast::flat_buffer buffer;
    error_code ec;
    while (!closed_) {
      co_await ws_.async_read(buffer, ec_token(ec));
      if (ec) break;
      std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
      ++in_flight_;
      // Requests leave in call order over one link, and the daemon runs "ssh/" requests in
      // arrival order, so the byte stream stays in order without waiting for each answer.
      hub.Call(remote.id, "ssh/data", params(data, true), settle);
      buffer.consume(buffer.size());
      while (in_flight_ >= kMaxSshInFlight && !closed_) {
        signal_.expires_at(asio::steady_timer::time_point::max());
        error_code wait_ec;
        co_await signal_.async_wait(ec_token(wait_ec));
      }
    }
    hub.RemoveSshSession(remote.id, session);
    hub.Call(remote.id, "ssh/close", params("", false), [](Result<jsonrpc::JsonRpcResponse>) {});
    impl_.log->Info("ssh session closed", {{"remoteId", remote.id}, {"sessionId", session}});
    closeNow();
  }

 private:
  struct Frame {
    bool binary;
    std::string data;
  };

  asio::awaitable<bool> accept(const http::request<http::string_body>& req,
                               std::size_t max_message) {
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t;
    t.handshake_timeout = std::chrono::seconds(10);
    t.idle_timeout = impl_.options.link_idle_timeout;
    t.keep_alive_pings = true;  // a ping when half the idle time has passed in silence
    ws_.set_option(t);
    ws_.read_message_max(max_message);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "orvel-relay"); }));
    error_code ec;
    co_await ws_.async_accept(req, ec_token(ec));
    co_return !ec;
  }

  void post(bool binary, std::string data) {
    asio::post(ws_.get_executor(),
               [self = this->shared_from_this(), binary, data = std::move(data)]() mutable {
                 self->enqueue(binary, std::move(data));
               });
  }

  void enqueue(bool binary, std::string data) {
    if (closed_) return;
    queued_bytes_ += data.size();
    if (data.size() > kLargeFrame) large_queued_bytes_ += data.size();
    queue_.push_back(Frame{binary, std::move(data)});
    // Large frames (tool calls with big bodies) come only from the few large requests the
    // relay reads at a time, so they have a bound of their own and do not crowd out the rest:
    // a healthy remote that is still receiving a big write_file is not cut for it.
    if (queued_bytes_ - large_queued_bytes_ > max_queued_bytes_ ||
        large_queued_bytes_ > kMaxLargeQueuedBytes) {
      impl_.warn.Warn(
          "websocket peer does not read its output: cutting the connection",
          {{"remoteId", peer_}, {"queuedBytes", queued_bytes_}, {"limit", max_queued_bytes_}});
      cut();
      return;
    }
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(ws_.get_executor(), writeLoop(this->shared_from_this()), asio::detached);
    }
  }

  static asio::awaitable<void> writeLoop(std::shared_ptr<WsSession> self) {
    error_code ec;
    while (!self->queue_.empty() && !self->closed_) {
      Frame f = std::move(self->queue_.front());
      self->queue_.pop_front();
      self->queued_bytes_ -= f.data.size();
      if (f.data.size() > kLargeFrame) self->large_queued_bytes_ -= f.data.size();
      self->ws_.binary(f.binary);
      co_await self->ws_.async_write(asio::buffer(f.data), ec_token(ec));
      if (ec) {
        self->closed_ = true;
        self->queue_.clear();
        self->queued_bytes_ = 0;
        self->large_queued_bytes_ = 0;
        break;
      }
    }
    self->writing_ = false;
    if (self->close_pending_) self->startClose();
  }

  void closeNow() {
    if (close_started_ || close_pending_) return;
    closed_ = true;
    queue_.clear();
    queued_bytes_ = 0;
    large_queued_bytes_ = 0;
    signal_.cancel();
    // A close frame must not cut into a frame being written: wait for the write to finish.
    if (writing_) {
      close_pending_ = true;
      return;
    }
    startClose();
  }

  // The peer does not read: a close frame would wait forever behind the blocked write, so
  // the connection is cut, which ends the pending read and write too.
  void cut() {
    cut_ = true;
    closed_ = true;
    close_started_ = true;
    queue_.clear();
    queued_bytes_ = 0;
    large_queued_bytes_ = 0;
    signal_.cancel();
    beast::get_lowest_layer(ws_).close();
  }

  void startClose() {
    if (close_started_) return;
    close_started_ = true;
    if (!ws_.is_open()) return;
    websocket::close_reason reason(websocket::close_code::going_away);
    reason.reason.assign(close_reason_.data(), close_reason_.size());
    ws_.async_close(reason, [self = this->shared_from_this()](error_code) {});
  }

  websocket::stream<Stream> ws_;
  Server::Impl& impl_;
  asio::steady_timer signal_;  // wakes the SSH reader when an answer arrives
  // All below are touched only on the strand.
  std::deque<Frame> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t large_queued_bytes_ = 0;  // of frames over kLargeFrame, part of queued_bytes_
  std::size_t max_queued_bytes_ = kMaxSshQueuedBytes;
  std::string peer_;  // the remote's id, for the log
  bool writing_ = false;
  bool closed_ = false;
  bool close_pending_ = false;
  std::string_view close_reason_;  // sent with the close frame
  bool close_started_ = false;
  bool cut_ = false;  // cut for not reading, already logged
  int in_flight_ = 0;
};

template <class Stream>
void shutdownStream(Stream& stream);

template <>
void shutdownStream(Plain& stream) {
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

template <>
void shutdownStream(Tls& stream) {
  error_code ec;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace

template <class Stream>
asio::awaitable<void> Server::Impl::serveHttp(Stream stream, std::unique_ptr<Connection> conn) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    beast::get_lowest_layer(stream).expires_after(headerTimeout(*conn));
    error_code ec;
    parser.body_limit(kMaxMcpBody);
    co_await http::async_read_header(stream, buffer, parser, ec_token(ec));
    std::optional<HttpResponse> refusal;
    // Held until this request is answered.
    std::unique_ptr<LargeSlot> large;
    if (!ec) {
      // Only MCP calls carry big bodies (a write_file in base64), and only with a valid key:
      // the key is checked before any of such a body is read. A body within the limit of
      // every other route is read first and the endpoint checks the key itself, which spares
      // the common small call a trip to the database thread.
      std::string_view target = parser.get().target();
      bool big = false;
      std::string account_id;
      auto length = parser.content_length();
      const bool small = length && *length <= kMaxOtherBody;
      std::size_t big_limit = kMaxMcpBody;
      // A tunnel's caller may send bodies up to the tunnel limit once its credentials are
      // known good; the host decides, whatever the path.
      const bool tunnel = tunnels->OwnsHost(parser.get()[http::field::host]);
      if (tunnel) {
        HttpRequest head = toPlain(parser.get());
        auto lookup = [this, &head] { return tunnels->Authenticate(head); };
        auto account = co_await onDb(db, std::move(lookup));
        if (!account) {
          log->Error("tunnel credential lookup failed", {{"error", account.error()}});
          refusal = HttpResponse::Text(500, "internal error");
        } else if (*account) {
          big = true;
          big_limit = options.max_tunnel_body;
          account_id = (*account)->id;
          conn->Authenticated();
        }
      } else if (!small && target.substr(0, target.find('?')).ends_with("/v1/mcp")) {
        std::string key(BearerToken(parser.get()[http::field::authorization]));
        auto lookup = [this, &key] { return store.AccountForKey(key); };
        auto account = co_await onDb(db, std::move(lookup));
        if (!account) {
          log->Error("api key lookup failed", {{"error", account.error()}});
          refusal = HttpResponse::Text(500, "internal error");
        } else if (!*account) {
          refusal = Unauthorized();
        } else {
          big = true;
          account_id = (*account)->id;
          conn->Authenticated();
        }
      }
      if (!big) {
        if (length && *length > kMaxOtherBody) ec = http::error::body_limit;
        parser.body_limit(kMaxOtherBody);
      } else if (length && *length > big_limit) {
        ec = http::error::body_limit;
      } else if (parser.body_limit(big_limit);
                 // A request without a length and not chunked has no body; MCP posts
                 // always have one.
                 length ? *length > kMaxOtherBody : !tunnel || parser.chunked()) {
        // A few large bodies at a time, and one account cannot take all of those places.
        large = takeLargeSlot(account_id);
        if (!large) {
          warn.Warn("large request refused: too many at once", {{"accountId", account_id}});
          refusal = HttpResponse::Text(503, "too many large requests at once, retry later");
          refusal->headers.emplace_back("Retry-After", "1");
        }
      }
    }
    if (refusal) {
      // The body is left unread, so the connection cannot carry another request.
      auto res = toBeast(*refusal, parser.get().version(), false);
      co_await http::async_write(stream, res, ec_token(ec));
      break;
    }
    if (!ec) {
      // Beast reads a body in steps of the buffer's free space (at least 512 bytes): without
      // room, a 1 MiB body would take hundreds of reads. The room goes back once it is read.
      const bool roomy = parser.content_length().value_or(0) > kBodyReadStep;
      if (roomy) buffer.reserve(buffer.size() + kBodyReadStep);
      co_await http::async_read(stream, buffer, parser, ec_token(ec));
      if (roomy) buffer.shrink_to_fit();
    }
    if (ec == http::error::body_limit) {
      auto res = toBeast(HttpResponse::Text(413, "request body too large"), 11, false);
      co_await http::async_write(stream, res, ec_token(ec));
      break;
    }
    if (ec) break;
    http::request<http::string_body> req = parser.release();
    if (websocket::is_upgrade(req)) {
      // The WebSocket reads on its own; this buffer would otherwise stay with the link for
      // its whole life.
      buffer.clear();
      buffer.shrink_to_fit();
      co_await upgrade(std::move(stream), std::move(req), *conn);
      co_return;
    }
    beast::get_lowest_layer(stream).expires_never();
    HttpRequest plain = toPlain(req);
    plain.body = std::move(req.body());
    const bool credentialed = routes->NeedsStore(plain);
    HttpResponse res = co_await dispatch(std::move(plain));
    // A REST or MCP answer other than a refusal means the request's key was good.
    if (credentialed && res.status != 401 && res.status != 403) conn->Authenticated();
    large.reset();
    bool keep = req.keep_alive();
    if (!res.file.empty()) {
      beast::get_lowest_layer(stream).expires_after(kFileWriteTimeout);
      co_await writeFile(stream, res, req.version(), keep, ec);
      if (ec || !keep) break;
      continue;
    }
    // The head of the answer a GET would get: its length (a tunnel's app gives its own), no
    // body.
    const bool head = req.method() == http::verb::head;
    std::optional<std::string> head_length;
    if (head) {
      auto given = std::find_if(res.headers.begin(), res.headers.end(), [](const auto& h) {
        return beast::iequals(h.first, "content-length");
      });
      if (given != res.headers.end()) head_length = given->second;
    }
    auto out = toBeast(std::move(res), req.version(), keep);
    if (head) {
      if (head_length) out.set(http::field::content_length, *head_length);
      out.body().clear();
    }
    beast::get_lowest_layer(stream).expires_after(headerTimeout(*conn));
    co_await http::async_write(stream, out, ec_token(ec));
    if (ec || !keep) break;
  }
  shutdownStream(stream);
}

// Answers a refused upgrade and ends the connection.
template <class Stream>
asio::awaitable<void> refuseUpgrade(Stream& stream, unsigned version, HttpResponse res) {
  auto out = toBeast(res, version, false);
  error_code ec;
  co_await http::async_write(stream, out, ec_token(ec));
  shutdownStream(stream);
}

template <class Stream>
asio::awaitable<void> Server::Impl::upgrade(Stream stream, http::request<http::string_body> req,
                                            Connection& conn) {
  HttpRequest plain = toPlain(req);
  plain.body = req.body();
  const unsigned version = req.version();
  // Answers are built outside the co_await expressions: GCC 12 mishandles temporaries there.
  std::optional<HttpResponse> refusal;
  auto path = routes->Route(plain.path);
  std::string_view token = BearerToken(plain.Header("authorization"));
  std::string_view link_id = path ? RemoteLinkId(*path) : std::string_view();
  std::string_view ssh_id = path ? SshRemoteId(*path) : std::string_view();

  if (tunnels->Owns(plain)) {
    refusal = HttpResponse::Text(501, "websockets do not pass through tunnels");
  } else if (!link_id.empty()) {
    auto authenticate = [&] { return store.AuthenticateRemote(link_id, token); };
    auto remote = co_await onDb(db, std::move(authenticate));
    if (!remote) {
      log->Error("remote authentication failed", {{"error", remote.error()}});
      refusal = HttpResponse::Text(500, "internal error");
    } else if (!*remote) {
      warn.Warn("relay link refused", {{"remoteId", std::string(link_id)}});
      refusal = Unauthorized();
    } else if (!hub.MayAttach(**remote)) {
      warn.Warn("relay link refused: the account has too many connected remotes",
                {{"remoteId", (*remote)->id}, {"limit", options.limits.links_per_account}});
      refusal = HttpResponse::Text(429, "too many connected remotes for this account");
    } else {
      conn.Authenticated();
      // The link lives in this frame: keep none of the request's copies for its whole life
      // (path, token and link_id point into plain and are not used from here on).
      plain = {};
      auto session = std::make_shared<WsSession<Stream>>(std::move(stream), *this);
      co_await session->RunRelay(std::move(req), std::move(**remote));
      co_return;
    }
  } else if (!ssh_id.empty()) {
    // Whether the remote is online may take the store (its lease on another relay node).
    auto lookup = [&] {
      auto remote = store.GetRemote(ssh_id);
      bool online = remote && *remote && hub.IsOnline((*remote)->id);
      return std::tuple(store.AccountForKey(token), std::move(remote), online);
    };
    auto [account, remote, online] = co_await onDb(db, std::move(lookup));
    if (!account || !remote) {
      refusal = HttpResponse::Text(500, "internal error");
    } else if (!*account) {
      refusal = Unauthorized();
    } else if (!*remote || (*remote)->account_id != (*account)->id) {
      refusal = HttpResponse::Text(404, "remote not found");
    } else if (!online) {
      refusal = HttpResponse::Text(503, "remote is offline");
    } else {
      conn.Authenticated();
      plain = {};  // as for a relay link
      auto session = std::make_shared<WsSession<Stream>>(std::move(stream), *this);
      co_await session->RunSsh(std::move(req), std::move(**remote));
      co_return;
    }
  } else {
    refusal = HttpResponse::Text(404, "not found");
  }
  co_await refuseUpgrade(stream, version, std::move(*refusal));
}

asio::awaitable<HttpResponse> Server::Impl::dispatch(HttpRequest req) {
  // The answer may come later, from another thread: park on a timer until it does.
  struct Waiter {
    explicit Waiter(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    std::optional<HttpResponse> res;
  };
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  auto done = [waiter](HttpResponse r) {
    asio::post(waiter->timer.get_executor(), [waiter, r = std::move(r)]() mutable {
      waiter->res = std::move(r);
      waiter->timer.cancel();
    });
  };
  if (routes->NeedsStore(req)) {
    auto shared = std::make_shared<const HttpRequest>(std::move(req));
    db.Post([this, shared, done] { routes->Handle(*shared, done); });
  } else {
    routes->Handle(req, done);
  }
  while (!waiter->res) {
    error_code ec;
    co_await waiter->timer.async_wait(ec_token(ec));
  }
  co_return std::move(*waiter->res);
}

asio::awaitable<void> Server::Impl::AcceptLoop() {
  for (;;) {
    tcp::socket socket(asio::make_strand(ioc));
    error_code ec;
    co_await acceptor.async_accept(socket, ec_token(ec));
    if (ec) {
      if (!acceptor.is_open()) co_return;
      // Out of descriptors or memory, accepting again at once would only fail again: wait
      // for connections to end instead of spinning.
      if (ec == asio::error::no_descriptors ||
          ec == boost::system::errc::too_many_files_open_in_system ||
          ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
        asio::steady_timer pause(acceptor.get_executor(), kAcceptBackoff);
        error_code wait_ec;
        co_await pause.async_wait(ec_token(wait_ec));
      }
      continue;
    }
    error_code opt_ec;
    auto peer = socket.remote_endpoint(opt_ec);
    if (opt_ec) continue;  // already gone
    auto conn = admit(peer.address().to_string());
    if (!conn) {
      // Closed at once: one address cannot hold the descriptors everyone else needs.
      warn.Warn("connection refused: too many from one address",
                {{"address", peer.address().to_string()},
                 {"limit", options.limits.connections_per_address}});
      continue;
    }
    socket.set_option(tcp::no_delay(true), opt_ec);
    auto ex = socket.get_executor();
    if (tls) {
      Tls stream(beast::tcp_stream(std::move(socket)), *tls);
      asio::co_spawn(
          ex,
          [this, stream = std::move(stream),
           conn = std::move(conn)]() mutable -> asio::awaitable<void> {
            beast::get_lowest_layer(stream).expires_after(headerTimeout(*conn));
            error_code hs_ec;
            co_await stream.async_handshake(ssl::stream_base::server, ec_token(hs_ec));
            if (hs_ec) co_return;
            co_await serveHttp(std::move(stream), std::move(conn));
          },
          asio::detached);
    } else {
      asio::co_spawn(ex, serveHttp(Plain(std::move(socket)), std::move(conn)), asio::detached);
    }
  }
}

asio::awaitable<void> Server::Impl::expiryLoop() {
  auto renewed = std::chrono::steady_clock::now();
  for (;;) {
    expiry.expires_after(std::chrono::seconds(1));
    error_code ec;
    co_await expiry.async_wait(ec_token(ec));
    if (ec || stopped) co_return;
    hub.ExpireCalls();
    if (auto now = std::chrono::steady_clock::now(); now - renewed >= Hub::kLeaseRenewal) {
      renewed = now;
      hub.RenewLeases();
    }
  }
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

Result<std::unique_ptr<Server>> Server::Start(const ServerOptions& options, Store& store,
                                              std::shared_ptr<Logger> log) {
  auto impl = std::make_unique<Impl>(options, store, log);

  std::string_view listen = options.listen;
  auto colon = listen.rfind(':');
  if (colon == std::string_view::npos) return Failf("listen address {:?}: missing port", listen);
  std::string host(listen.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty() || host == "localhost") host = "127.0.0.1";
  int port = 0;
  try {
    std::size_t used = 0;
    port = std::stoi(std::string(listen.substr(colon + 1)), &used);
    if (used != listen.size() - colon - 1 || port < 0 || port > 65535) throw std::out_of_range("");
  } catch (const std::exception&) {
    return Failf("listen address {}: invalid port", listen);
  }
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return Failf("listen address {}: {}", listen, ec.message());

  bool use_tls = !options.tls_cert_file.empty() || !options.tls_key_file.empty();
  if (use_tls) {
    if (options.tls_cert_file.empty() || options.tls_key_file.empty()) {
      return Fail(Error("tls needs both a certificate and a key file"));
    }
    impl->tls.emplace(ssl::context::tls_server);
    impl->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                           ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                           ssl::context::no_tlsv1_1);
    impl->tls->use_certificate_chain_file(options.tls_cert_file, ec);
    if (ec) return Failf("load tls certificate {}: {}", options.tls_cert_file, ec.message());
    impl->tls->use_private_key_file(options.tls_key_file, ssl::context::pem, ec);
    if (ec) return Failf("load tls key {}: {}", options.tls_key_file, ec.message());
  }

  tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  auto& acceptor = impl->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Failf("listen on {}: {}", listen, ec.message());
  impl->port = acceptor.local_endpoint(ec).port();

  std::string public_url = options.public_url;
  if (public_url.empty()) {
    std::string h = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    public_url = fmt::format("{}://{}:{}", use_tls ? "https" : "http", h, impl->port);
  }
  while (public_url.ends_with('/')) public_url.pop_back();
  auto url = boost::urls::parse_absolute_uri(public_url);
  if (!url) return Failf("public url {:?}: {}", public_url, url.error().message());
  impl->public_url = public_url;
  std::string base_path(url->encoded_path());
  while (base_path.ends_with('/')) base_path.pop_back();

  McpOptions mcp;
  mcp.allowed_origin_hosts.push_back(std::string(url->host()));
  mcp.server_version = options.version;
  mcp.call_timeout = options.call_timeout;
  mcp.sessions_per_account = options.limits.mcp_sessions_per_account;
  mcp.shared_sessions = !options.bus_url.empty();
  impl->mcp = std::make_unique<McpEndpoint>(store, impl->hub, Catalogue::Default(), log, mcp);
  WebOptions web;
  web.base_path = base_path;
  web.public_url = public_url;
  web.secure_cookies = url->scheme() == "https";
  impl->web = std::make_unique<WebUi>(store, impl->hub, log, std::move(web));
  TunnelFrontOptions tunnel_options;
  tunnel_options.domain = options.tunnel_domain;
  tunnel_options.public_url = public_url;
  tunnel_options.max_body = options.max_tunnel_body;
  if (ParseTunnelHost(std::string(url->host()), tunnel_options.domain)) {
    return Failf("public url {:?}: its host is a tunnel host of the tunnel domain {:?}", public_url,
                 tunnel_options.domain);
  }
  impl->tunnels = std::make_unique<TunnelFront>(store, impl->hub, log, std::move(tunnel_options));
  if (!options.update_dir.empty()) {
    impl->update_site = std::make_unique<UpdateSite>(options.update_dir);
  }
  if (!options.bus_url.empty()) {
    Hub* hub = &impl->hub;
    auto bus = Bus::ConnectNats(options.bus_url, log, [hub](bool up) { hub->OnBusState(up); });
    if (!bus) return Fail(Wrap("relay bus", bus.error()));
    std::string node = options.node;
    if (node.empty()) {
      auto random = RandomHex(6);
      if (!random) return Fail(random.error());
      node = *random;
    }
    if (auto st = impl->hub.JoinCluster(std::move(*bus), node); !st) {
      return Fail(Wrap("relay bus", st.error()));
    }
    log->Info("joined the relay bus", {{"url", Bus::Redacted(options.bus_url)}, {"node", node}});
  }
  impl->routes =
      std::make_unique<HttpRoutes>(std::move(base_path), impl->rest, *impl->mcp, impl->web.get(),
                                   impl->tunnels.get(), impl->update_site.get());

  Impl* raw = impl.get();
  asio::co_spawn(raw->control, raw->AcceptLoop(), asio::detached);
  asio::co_spawn(raw->control, raw->expiryLoop(), asio::detached);
  for (int i = 0; i < std::max(1, options.threads); ++i) {
    raw->threads.emplace_back([raw] { raw->ioc.run(); });
  }
  log->Info("listening", {{"addr", fmt::format("{}:{}", host, raw->port)},
                          {"publicUrl", public_url},
                          {"tls", use_tls}});
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::Port() const { return impl_->port; }
const std::string& Server::PublicUrl() const { return impl_->public_url; }
Hub& Server::hub() { return impl_->hub; }

void Server::Stop() {
  Impl& impl = *impl_;
  if (impl.stopped.exchange(true)) return;
  asio::post(impl.control, [&impl] {
    error_code ec;
    impl.acceptor.close(ec);
    impl.expiry.cancel();
  });
  impl.hub.CloseAll();
  // Let the close frames go out, then end whatever is left.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (impl.hub.OnlineCount() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Nothing more arrives from the bus; the leases of the links just closed are released below.
  impl.hub.LeaveCluster();
  impl.ioc.stop();
  for (auto& t : impl.threads) t.join();
  impl.threads.clear();
  // What is still queued runs now (a departing link's last contact is recorded); the results
  // meant for coroutines land in the stopped io_context and go with it.
  impl.db.Stop();
  // Coroutines that never finished are destroyed with the io_context; the hub must not keep
  // their sessions alive past it.
  impl.hub.DropAll();
  impl.log->Info("stopped");
}

}  // namespace orvel::relayserver
