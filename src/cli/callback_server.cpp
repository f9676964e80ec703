#include "cli/callback_server.h"

#include <openssl/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace orvel::cli {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kConfirmationPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Orvel - Authenticated</title>
<style>
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#f4f5f7;font-family:system-ui,-apple-system,"Segoe UI",sans-serif;color:#1f2328}
.card{background:#fff;border-radius:12px;box-shadow:0 2px 12px rgba(0,0,0,.08);padding:40px 48px;text-align:center;max-width:360px}
.mark{width:56px;height:56px;margin:0 auto 16px;border:2px solid #1a7f37;border-radius:8px;display:flex;align-items:center;justify-content:center}
h1{font-size:22px;margin:0 0 8px}
p{margin:0;color:#57606a}
</style>
</head>
<body>
<div class="card">
<div class="mark"><svg width="32" height="32" viewBox="0 0 24 24" fill="none" stroke="#1a7f37" stroke-width="3" stroke-linecap="round" stroke-linejoin="round"><polyline points="4 12 10 18 20 6"/></svg></div>
<h1>Authenticated</h1>
<p>You can close this tab and return to the terminal.</p>
</div>
</body>
</html>
)";

}  // namespace

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct CallbackServer::Impl {
  std::string state;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::thread thread;

  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> key;  // guarded by mu
  std::optional<Error> failure;    // guarded by mu
  bool closed = false;             // guarded by mu

  http::response<http::string_body> answer(const http::request<http::string_body>& req,
                                           std::optional<std::string>& key_out) {
    http::response<http::string_body> res;
    res.version(req.version());
    res.keep_alive(false);
    auto text = [&](http::status status, std::string body) {
      res.result(status);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = std::move(body);
    };
    auto url = boost::urls::parse_origin_form(req.target());
    if (!url || url->path() != "/callback") {
      text(http::status::not_found, "404 page not found\n");
      res.prepare_payload();
      return res;
    }
    // The first of each member counts, as with any query reader.
    std::string got_state, got_key;
    bool have_state = false, have_key = false;
    for (auto param : url->params()) {
      if (param.key == "state" && !have_state) {
        got_state = param.value;
        have_state = true;
      } else if (param.key == "key" && !have_key) {
        got_key = param.value;
        have_key = true;
      }
    }
    if (!ConstantTimeEquals(got_state, state)) {
      text(http::status::bad_request, "Invalid state");
    } else if (got_key.empty()) {
      text(http::status::bad_request, "Missing key");
    } else {
      res.result(http::status::ok);
      res.set(http::field::content_type, "text/html; charset=utf-8");
      res.body() = std::string(kConfirmationPage);
      key_out = std::move(got_key);
    }
    res.prepare_payload();
    return res;
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024);
    parser.header_limit(16 * 1024);
    // A browser may open a connection and send nothing (a speculative preconnect).
    stream.expires_after(30s);
    auto [rec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (rec) co_return;
    std::optional<std::string> got;
    auto res = answer(parser.get(), got);
    auto [wec, written] = co_await http::async_write(stream, res, kTuple);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (wec || !got) co_return;
    // The key is handed over only once its page went out, so a graceful end lets the answering
    // request finish.
    std::lock_guard lock(mu);
    if (!key) key = std::move(*got);
    cv.notify_all();
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) {
        std::lock_guard lock(mu);
        if (!closed && ec != asio::error::operation_aborted && !failure) {
          failure = Errorf("accept tcp 127.0.0.1:{}: {}", port, ec.message());
          cv.notify_all();
        }
        co_return;
      }
      asio::co_spawn(ioc, serve(std::move(socket)), asio::detached);
    }
  }
};

CallbackServer::CallbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CallbackServer::~CallbackServer() { Close(); }

Result<std::unique_ptr<CallbackServer>> CallbackServer::Start(std::string state) {
  auto impl = std::make_unique<Impl>();
  impl->state = std::move(state);
  beast::error_code ec;
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(at.protocol(), ec);
  if (!ec) impl->acceptor.bind(at, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Failf("listen tcp 127.0.0.1:0: {}", ec.message());
  impl->port = impl->acceptor.local_endpoint(ec).port();
  asio::co_spawn(impl->ioc, impl->acceptLoop(), asio::detached);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->ioc.run(); });
  return std::unique_ptr<CallbackServer>(new CallbackServer(std::move(impl)));
}

std::uint16_t CallbackServer::Port() const { return impl_->port; }

Result<std::string> CallbackServer::WaitForKey(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  const bool done = impl_->cv.wait_for(lock, timeout, [&] { return impl_->key || impl_->failure; });
  if (impl_->key) return *impl_->key;
  if (impl_->failure) return Fail(*impl_->failure);
  (void)done;
  return Fail(Error("timed out waiting for the callback").WithKind(kCallbackTimeout));
}

void CallbackServer::Close() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
  }
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
}

}  // namespace orvel::cli
