#include "net_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace orvel::relayserver::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string HttpReply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

Result<HttpReply> HttpCall(std::uint16_t port, std::string_view method, std::string_view target,
                           const Headers& headers, std::string_view body) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::error_code ec;
  stream.socket().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return Failf("connect: {}", ec.message());
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = std::string(body);
  req.prepare_payload();
  http::write(stream, req, ec);
  if (ec) return Failf("write: {}", ec.message());
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(1u << 30);
  http::read(stream, buffer, parser, ec);
  if (ec) return Failf("read: {}", ec.message());
  auto res = parser.release();
  HttpReply out;
  out.status = static_cast<int>(res.result_int());
  out.body = res.body();
  for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), f.value());
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return out;
}

Result<HttpReply> RawHttp(std::uint16_t port, std::string_view request) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::error_code ec;
  stream.socket().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return Failf("connect: {}", ec.message());
  asio::write(stream.socket(), asio::buffer(request), ec);
  if (ec) return Failf("write: {}", ec.message());
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res, ec);
  if (ec) return Failf("read: {}", ec.message());
  HttpReply out;
  out.status = static_cast<int>(res.result_int());
  out.body = res.body();
  return out;
}

struct WsPeer::Impl {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  std::thread thread;
  beast::flat_buffer buffer;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<WsMessage> inbox;        // guarded by mu
  std::optional<std::string> closed;  // guarded by mu
  int pongs = 0;                      // guarded by mu
  bool reading = false;               // I/O thread only
  // Keeps the I/O thread running while nothing is pending; released by the destructor.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  void readNext() {
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      std::lock_guard lock(mu);
      if (ec) {
        closed = ec.message();
        // A close frame's code and reason, so tests can tell why the relay closed.
        if (ec == websocket::error::closed) {
          closed = fmt::format("{} ({}: {})", *closed, static_cast<int>(ws.reason().code),
                               std::string(ws.reason().reason.c_str()));
        }
      } else {
        inbox.push_back(WsMessage{ws.got_binary(), beast::buffers_to_string(buffer.data())});
        buffer.consume(buffer.size());
      }
      cv.notify_all();
      if (!ec) readNext();
    });
  }

  // Runs f on the I/O thread and waits for the error code it reports.
  template <class F>
  beast::error_code onIo(F f) {
    std::promise<beast::error_code> done;
    auto result = done.get_future();
    asio::post(ioc, [&] { f([&done](beast::error_code ec) { done.set_value(ec); }); });
    return result.get();
  }
};

WsPeer::WsPeer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsPeer::~WsPeer() {
  asio::post(impl_->ioc, [impl = impl_.get()] {
    beast::error_code ec;
    beast::get_lowest_layer(impl->ws).socket().close(ec);
    impl->work.reset();
  });
  impl_->thread.join();
}

Result<std::unique_ptr<WsPeer>> WsPeer::Connect(std::uint16_t port, std::string_view target,
                                                const Headers& headers, bool reading) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  auto& socket = beast::get_lowest_layer(impl->ws).socket();
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return Failf("connect: {}", ec.message());
  impl->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  impl->ws.read_message_max(512u << 20);
  websocket::response_type res;
  impl->ws.handshake(res, "127.0.0.1", target, ec);
  if (ec) {
    if (res.result_int() != 101 && res.result_int() != 0) {
      // The refusal's body: read what the server sent after the head.
      return Failf("status {}: {}", res.result_int(), res.body());
    }
    return Failf("handshake: {}", ec.message());
  }
  Impl* raw = impl.get();
  raw->ws.control_callback([raw](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::pong) return;
    std::lock_guard lock(raw->mu);
    ++raw->pongs;
    raw->cv.notify_all();
  });
  raw->work.emplace(raw->ioc.get_executor());
  raw->thread = std::thread([raw] { raw->ioc.run(); });
  auto peer = std::unique_ptr<WsPeer>(new WsPeer(std::move(impl)));
  if (reading) peer->StartReading();
  return peer;
}

void WsPeer::StartReading() {
  asio::post(impl_->ioc, [impl = impl_.get()] {
    if (impl->reading) return;
    impl->reading = true;
    impl->readNext();
  });
}

Status WsPeer::SendText(std::string_view data) {
  std::string copy(data);
  auto ec = impl_->onIo([&](auto done) {
    impl_->ws.text(true);
    impl_->ws.async_write(asio::buffer(copy),
                          [done](beast::error_code e, std::size_t) { done(e); });
  });
  if (ec) return Failf("write: {}", ec.message());
  return Ok();
}

Status WsPeer::SendBinary(std::string_view data) {
  std::string copy(data);
  auto ec = impl_->onIo([&](auto done) {
    impl_->ws.binary(true);
    impl_->ws.async_write(asio::buffer(copy),
                          [done](beast::error_code e, std::size_t) { done(e); });
  });
  if (ec) return Failf("write: {}", ec.message());
  return Ok();
}

Status WsPeer::Ping(std::chrono::milliseconds timeout) {
  int before;
  {
    std::lock_guard lock(impl_->mu);
    before = impl_->pongs;
  }
  auto ec = impl_->onIo([&](auto done) { impl_->ws.async_ping({}, done); });
  if (ec) return Failf("ping: {}", ec.message());
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return impl_->pongs > before; })) {
    return Fail(Error("timeout"));
  }
  return Ok();
}

Result<WsMessage> WsPeer::Read(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, timeout, [&] { return !impl_->inbox.empty() || impl_->closed; });
  if (!impl_->inbox.empty()) {
    WsMessage m = std::move(impl_->inbox.front());
    impl_->inbox.pop_front();
    return m;
  }
  if (impl_->closed) return Failf("closed: {}", *impl_->closed);
  return Fail(Error("timeout"));
}

void WsPeer::Close() {
  impl_->onIo([&](auto done) { impl_->ws.async_close(websocket::close_code::normal, done); });
}

}  // namespace orvel::relayserver::testing
