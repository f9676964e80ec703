#include "daemon/health_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <condition_variable>
#include <mutex>
#include <set>

namespace orvel::daemon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr size_t kRequestLimit = 64 * 1024;
constexpr std::string_view kHealthBody = "{\"status\":\"ok\"}\n";
constexpr std::string_view kNotFoundBody = "404 page not found\n";

auto asTuple() { return asio::as_tuple(asio::use_awaitable); }

}  // namespace

struct HealthServer::Impl {
  // One accepted connection; lives in its coroutine frame, registered while it runs.
  struct Conn {
    beast::tcp_stream* stream = nullptr;
    bool idle = true;        // waiting for the next request
    std::uint64_t wait = 0;  // when it began waiting, in accept order: smaller is older
  };

  Impl(std::string a, asio::io_context& io, Limits l)
      : addr(std::move(a)), limits(l), strand(asio::make_strand(io)), acceptor(strand) {}

  std::string addr;
  Limits limits;
  // The owner's io_context may run on several threads; the server's state lives on one strand.
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  int port = 0;
  bool started = false;

  // Strand only.
  bool stopping = false;
  std::set<Conn*> conns;
  int serving = 0;          // accepted and not yet ended (conns may not hold them yet)
  std::uint64_t ticks = 0;  // orders the waits of connections

  // What Shutdown watches: the server is gone once the accept loop and every connection are.
  std::mutex mu;
  std::condition_variable cv;
  int live = 0;               // guarded by mu; connections being served
  bool closed = false;        // guarded by mu; the listener is closed
  bool accept_ended = false;  // guarded by mu

  void ended(int& count) {
    std::lock_guard lock(mu);  // notified under the lock: Shutdown may free this next
    --count;
    cv.notify_all();
  }

  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asTuple());
      if (stopping || ec == asio::error::operation_aborted) break;
      if (ec) {
        // Out of descriptors and the like: wait a little instead of spinning.
        asio::steady_timer wait(strand, std::chrono::milliseconds(100));
        co_await wait.async_wait(asTuple());
        continue;
      }
      if (serving >= limits.max_connections && !displaceLongestWaiting()) {
        // Every connection is in the middle of an answer: this one waits for none.
        beast::error_code ignored;
        socket.close(ignored);
        continue;
      }
      ++serving;
      {
        std::lock_guard lock(mu);
        ++live;
      }
      asio::co_spawn(strand, serve(std::move(socket)), asio::detached);
    }
    std::lock_guard lock(mu);
    accept_ended = true;
    cv.notify_all();
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    Conn conn{&stream, true};
    conns.insert(&conn);
    beast::flat_buffer buffer;
    while (!stopping) {
      http::request_parser<http::string_body> parser;  // a body is read and ignored
      parser.body_limit(kRequestLimit);
      parser.header_limit(kRequestLimit);
      stream.expires_after(limits.idle_timeout);
      conn.idle = true;
      conn.wait = ++ticks;
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, asTuple());
      conn.idle = false;
      if (ec) break;
      const auto& req = parser.get();
      const bool keep_alive = req.keep_alive() && !stopping;
      std::string_view target(req.target().data(), req.target().size());
      target = target.substr(0, target.find('?'));

      http::response<http::string_body> res;
      res.version(req.version());
      res.keep_alive(keep_alive);
      if (target == "/health") {
        res.result(http::status::ok);
        res.set(http::field::content_type, "application/json");
        res.body() = kHealthBody;
      } else {
        res.result(http::status::not_found);
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.set("X-Content-Type-Options", "nosniff");
        res.body() = kNotFoundBody;
      }
      res.prepare_payload();
      if (req.method() == http::verb::head) res.body().clear();  // the length stays announced

      http::response_serializer<http::string_body> sr(res);
      if (req.method() == http::verb::head) sr.split(true);
      stream.expires_after(limits.idle_timeout);
      if (req.method() == http::verb::head) {
        auto [wec, wn] = co_await http::async_write_header(stream, sr, asTuple());
        if (wec) break;
      } else {
        auto [wec, wn] = co_await http::async_write(stream, sr, asTuple());
        if (wec) break;
      }
      if (!keep_alive) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
    conns.erase(&conn);
    --serving;
    ended(live);
  }

  // Closes the connection that has waited longest for a request, making room for a new one;
  // false when every connection is busy answering. Strand only.
  bool displaceLongestWaiting() {
    Conn* oldest = nullptr;
    for (Conn* c : conns) {
      if (c->idle && (oldest == nullptr || c->wait < oldest->wait)) oldest = c;
    }
    if (oldest == nullptr) return false;
    beast::error_code ignored;
    oldest->stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    oldest->stream->socket().close(ignored);
    conns.erase(oldest);  // its coroutine ends at its next resumption
    return true;
  }

  // Closes every connection, busy or not. Strand only.
  void closeAll() {
    beast::error_code ignored;
    for (Conn* c : conns) c->stream->socket().close(ignored);
  }
};

HealthServer::HealthServer(std::string addr, boost::asio::io_context& io, Limits limits)
    : impl_(std::make_unique<Impl>(std::move(addr), io, limits)) {}

HealthServer::~HealthServer() { (void)Shutdown(std::chrono::milliseconds(0)); }

Status HealthServer::Start() {
  Impl& s = *impl_;
  auto fail = [&](std::string_view op, const beast::error_code& ec) {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    const std::string cause =
        ec.category() == asio::error::get_system_category() ? ErrnoText(ec.value()) : ec.message();
    return Fail(Errorf("listen tcp {}: {}: {}", s.addr, op, cause));
  };
  const size_t colon = s.addr.rfind(':');
  if (colon == std::string::npos) return Failf("listen tcp {}: missing port in address", s.addr);
  const std::string host = s.addr.substr(0, colon);
  int port = 0;
  try {
    port = std::stoi(s.addr.substr(colon + 1));
  } catch (...) {
    port = -1;
  }
  if (port < 0 || port > 65535) return Failf("listen tcp {}: invalid port", s.addr);

  beast::error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
  } else {
    auto address = asio::ip::make_address(host, ec);
    if (ec) return fail("parse address", ec);
    endpoint = tcp::endpoint(address, static_cast<unsigned short>(port));
  }
  s.acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("socket", ec);
  s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  s.acceptor.bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  s.port = s.acceptor.local_endpoint(ec).port();

  asio::co_spawn(s.strand, s.AcceptLoop(), asio::detached);
  s.started = true;
  return Ok();
}

int HealthServer::Port() const { return impl_->port; }

Status HealthServer::Shutdown(std::chrono::milliseconds limit) {
  Impl& s = *impl_;
  if (!s.started) return Ok();
  asio::post(s.strand, [&s] {
    s.stopping = true;
    beast::error_code ignored;
    s.acceptor.close(ignored);
    for (Impl::Conn* c : s.conns) {
      if (c->idle) c->stream->socket().cancel(ignored);
    }
    std::lock_guard lock(s.mu);  // notified under the lock: Shutdown may return next
    s.closed = true;
    s.cv.notify_all();
  });
  bool drained;
  {
    std::unique_lock lock(s.mu);
    drained = s.cv.wait_for(lock, limit, [&s] { return s.closed && s.live == 0; });
  }
  bool forced = drained;  // guarded by s.mu once the post below is made
  if (!drained) {
    asio::post(s.strand, [&s, &forced] {
      s.closeAll();
      std::lock_guard lock(s.mu);  // notified under the lock: Shutdown may return next
      forced = true;
      s.cv.notify_all();
    });
  }
  {
    // With every socket closed the coroutines end at their next resumption. The forced close
    // itself must have run too: the server may be destroyed as soon as this returns.
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&s, &forced] { return s.live == 0 && s.accept_ended && forced; });
  }
  s.started = false;
  if (!drained) return Failf("context deadline exceeded");
  return Ok();
}

}  // namespace orvel::daemon
