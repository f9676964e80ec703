// MaybeTlsStream: a TCP socket with an optional TLS layer, chosen at run time, so that ws and wss
// share one WebSocket stream type (and one instantiation of Beast's templates).
// Asio-heavy: include only from .cpp files. Thread safety: like an Asio socket, one strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <optional>
#include <utility>

namespace orvel::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

class MaybeTlsStream {
 public:
  using executor_type = asio::any_io_executor;
  using next_layer_type = tcp::socket;

  // tls == nullptr: plain TCP. The context must outlive the stream.
  MaybeTlsStream(const executor_type& ex, asio::ssl::context* tls) : socket_(ex) {
    if (tls) tls_.emplace(socket_, *tls);
  }
  MaybeTlsStream(tcp::socket socket, asio::ssl::context* tls) : socket_(std::move(socket)) {
    if (tls) tls_.emplace(socket_, *tls);
  }
  MaybeTlsStream(const MaybeTlsStream&) = delete;
  MaybeTlsStream& operator=(const MaybeTlsStream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& next_layer() { return socket_; }
  // The TLS layer, or nullptr for plain TCP.
  asio::ssl::stream<tcp::socket&>* tls() { return tls_ ? &*tls_ : nullptr; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (tls_) {
            tls_->async_read_some(b, std::move(handler));
          } else {
            socket_.async_read_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (tls_) {
            tls_->async_write_some(b, std::move(handler));
          } else {
            socket_.async_write_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  // WebSocket close: TLS shutdown first when there is TLS, then the TCP teardown.
  template <class Handler>
  friend void async_teardown(beast::role_type role, MaybeTlsStream& s, Handler&& handler) {
    if (s.tls_) {
      beast::async_teardown(role, *s.tls_, std::forward<Handler>(handler));
    } else {
      beast::websocket::async_teardown(role, s.socket_, std::forward<Handler>(handler));
    }
  }
  // Synchronous teardown is only reached from synchronous WebSocket calls, which this code
  // does not make; closing the socket is enough there.
  friend void teardown(beast::role_type, MaybeTlsStream& s, boost::system::error_code& ec) {
    s.socket_.close(ec);
  }

 private:
  tcp::socket socket_;
  std::optional<asio::ssl::stream<tcp::socket&>> tls_;
};

}  // namespace orvel::net
