// `orvel proxy`: the SSH client's stream over the relay's SSH WebSocket. The only file of the
// command-line bodies with Beast's WebSocket in it.
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "api/client.h"
#include "cli/ssh_client.h"
#include "endpoints/endpoints.h"
#include "platform/descriptor.h"
#include "platform/signals.h"
#include "relay/maybe_tls_stream.h"
#include "state/state.h"

namespace orvel::cli {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Input read ahead of the relay is bounded, so a slow relay slows the SSH client down instead
// of filling memory.
constexpr std::size_t kMaxQueued = 4 * 1024 * 1024;
constexpr std::size_t kChunk = 32768;

void replaceFirst(std::string& s, std::string_view from, std::string_view to) {
  if (auto pos = s.find(from); pos != std::string::npos) s.replace(pos, from.size(), to);
}

// Library messages start with a capital ("Connection refused"); ours are lower case.
std::string errText(const error_code& ec) {
  std::string m = ec.message();
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

struct Target {
  bool tls = false;
  std::string host, port, host_header, path;
};

Result<Target> parseTarget(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Failf("malformed url {}: {}", url, u.error().message());
  Target t;
  if (u->scheme() == "wss") {
    t.tls = true;
  } else if (u->scheme() != "ws") {
    return Failf("malformed ws or wss url {}", url);
  }
  t.host = u->host_type() == boost::urls::host_type::ipv6 ? u->host_ipv6_address().to_string()
                                                          : std::string(u->encoded_host());
  if (t.host.empty()) return Failf("malformed url {}: missing host", url);
  t.port = u->has_port() ? std::string(u->port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(u->encoded_host_and_port());
  t.path = std::string(u->encoded_path());
  if (t.path.empty()) t.path = "/";
  return t;
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = platform::WriteFd(fd, data);
    if (!n) return Fail(n.error());
    data.remove_prefix(*n);
  }
  return Ok();
}

// One proxied stream. Everything but the input reader runs on the io_context's one thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(const ProxyOptions& options, std::optional<ssl::context> tls)
      : options_(options),
        tls_(std::move(tls)),
        ws_(ioc_.get_executor(), tls_ ? &*tls_ : nullptr),
        dial_timer_(ioc_),
        ping_timer_(ioc_),
        deadline_timer_(ioc_) {}

  Status Run(const Target& target, const std::string& api_key) {
    Status dialed = Fail(Error("not started"));
    asio::co_spawn(
        ioc_,
        [&]() -> asio::awaitable<void> {
          dialed = co_await dial(target, api_key);
          if (dialed) co_await serve();
        },
        asio::detached);
    ioc_.run();
    finish();
    if (!dialed) return Fail(Wrap("WebSocket connection failed", dialed.error()));
    return Ok();
  }

 private:
  asio::awaitable<Status> dial(const Target& t, const std::string& api_key) {
    bool timed_out = false;
    dial_timer_.expires_after(options_.handshake_timeout);
    dial_timer_.async_wait([&](error_code ec) {
      if (ec) return;
      timed_out = true;
      closeSocket();
    });
    auto fail = [&](std::string step, const error_code& ec) -> Status {
      dial_timer_.cancel();
      if (timed_out) return Failf("opening handshake timed out");
      return Failf("{}: {}", step, errText(ec));
    };
    tcp::resolver resolver(ioc_);
    auto [rec, endpoints] = co_await resolver.async_resolve(t.host, t.port, kTuple);
    if (rec) co_return fail("resolve " + t.host, rec);
    auto& socket = ws_.next_layer().next_layer();
    if (auto [ec, ep] = co_await asio::async_connect(socket, endpoints, kTuple); ec) {
      co_return fail("dial tcp " + t.host_header, ec);
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (auto* tls = ws_.next_layer().tls()) {
      error_code ec;
      asio::ip::make_address(t.host, ec);
      if (ec && !SSL_set_tlsext_host_name(tls->native_handle(), t.host.c_str())) {
        dial_timer_.cancel();
        co_return Failf("tls handshake: cannot set server name {}", t.host);
      }
      tls->set_verify_mode(ssl::verify_peer);
      tls->set_verify_callback(ssl::host_name_verification(t.host));
      if (auto [hec] = co_await tls->async_handshake(ssl::stream_base::client, kTuple); hec) {
        co_return fail("tls handshake", hec);
      }
    }
    ws_.set_option(websocket::stream_base::decorator([api_key](websocket::request_type& req) {
      req.set(http::field::authorization, "Bearer " + api_key);
    }));
    websocket::response_type res;
    auto [wec] = co_await ws_.async_handshake(res, t.host_header, t.path, kTuple);
    if (wec == websocket::error::upgrade_declined) {
      dial_timer_.cancel();
      co_return Failf("bad handshake: {} {}", res.result_int(), std::string(res.reason()));
    }
    if (wec) co_return fail("websocket handshake", wec);
    dial_timer_.cancel();
    co_return Ok();
  }

  asio::awaitable<void> serve() {
    ws_.binary(true);
    ws_.auto_fragment(false);
    ws_.read_message_max(0);
    // No read deadline until the first pong; each pong pushes it further.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      deadline_timer_.expires_after(options_.pong_deadline);
      deadline_timer_.async_wait([this](error_code ec) {
        if (!ec) closeSocket();
      });
    });
    asio::co_spawn(ioc_, keepAlive(), asio::detached);
    startInput();

    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
      if (ec) break;
      const auto data = buffer.cdata();
      if (!writeAll(options_.out_fd,
                    std::string_view(static_cast<const char*>(data.data()), data.size()))) {
        break;
      }
      buffer.consume(buffer.size());
    }
    closeSocket();
    stopped_ = true;
    ping_timer_.cancel();
    deadline_timer_.cancel();
    // Input that keeps coming must not keep this loop busy with writes that can only fail.
    endInput();
  }

  // A ping that cannot be written in time ends the keep-alive, like a failed one; the read
  // deadline set by the last pong still ends a connection that went quiet.
  asio::awaitable<void> keepAlive() {
    asio::steady_timer write_timer(ioc_);
    // Shared with the timer's handler, which may run after this frame is gone.
    auto late = std::make_shared<bool>(false);
    while (!stopped_ && !*late) {
      ping_timer_.expires_after(options_.ping_interval);
      if (auto [ec] = co_await ping_timer_.async_wait(kTuple); ec || stopped_) co_return;
      write_timer.expires_after(options_.ping_write_timeout);
      write_timer.async_wait([late](error_code ec) { *late = *late || !ec; });
      auto [ec] = co_await ws_.async_ping({}, kTuple);
      write_timer.cancel();
      if (ec) co_return;
    }
  }

  // The input reader blocks in read(2) on a thread of its own; its chunks go to the socket's
  // thread, which writes one message at a time.
  void startInput() {
    // The thread holds the session: it may outlive Run() while blocked in read(2).
    reader_ = std::thread([this, self = shared_from_this()] {
      std::string buf(kChunk, '\0');
      for (;;) {
        {
          std::unique_lock lock(mu_);
          room_.wait(lock, [&] { return queued_ < kMaxQueued || ended_; });
          if (ended_) return;
        }
        auto n = platform::ReadFd(options_.in_fd, buf.data(), buf.size());
        if (!n || *n == 0) break;
        {
          std::lock_guard lock(mu_);
          if (ended_) return;
          queued_ += *n;
        }
        asio::post(ioc_, [this, chunk = buf.substr(0, *n)]() mutable {
          outbox_.push_back(std::move(chunk));
          if (!writing_) asio::co_spawn(ioc_, drain(), asio::detached);
        });
      }
      // End of input: drop the connection without a close handshake.
      asio::post(ioc_, [this] { closeSocket(); });
    });
  }

  asio::awaitable<void> drain() {
    writing_ = true;
    while (!outbox_.empty()) {
      std::string chunk = std::move(outbox_.front());
      outbox_.pop_front();
      // A failed send is not fatal: the read side notices a dead connection.
      co_await ws_.async_write(asio::buffer(chunk), kTuple);
      std::lock_guard lock(mu_);
      queued_ -= chunk.size();
      room_.notify_all();
    }
    writing_ = false;
  }

  void closeSocket() {
    error_code ignored;
    ws_.next_layer().next_layer().close(ignored);
  }

  // The reader may still be blocked in read(2) when the relay ended the session: it is left
  // to the process's exit rather than joined.
  void finish() {
    endInput();
    if (reader_.joinable()) reader_.detach();
  }

  void endInput() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    room_.notify_all();
  }

  const ProxyOptions options_;
  asio::io_context ioc_{1};
  std::optional<ssl::context> tls_;
  websocket::stream<net::MaybeTlsStream> ws_;
  asio::steady_timer dial_timer_;
  asio::steady_timer ping_timer_;
  asio::steady_timer deadline_timer_;
  bool stopped_ = false;
  bool writing_ = false;
  std::deque<std::string> outbox_;

  std::thread reader_;
  std::mutex mu_;
  std::condition_variable room_;
  std::size_t queued_ = 0;  // guarded by mu_
  bool ended_ = false;      // guarded by mu_
};

}  // namespace

Status RunProxy(const std::string& host, const std::string& /*port*/, const ProxyOptions& options) {
  // The SSH client may close its end of the stream first; that must show as a write error.
  platform::IgnoreBrokenPipe();
  std::string name = host;
  if (name.starts_with("orvel-")) name.erase(0, 6);
  auto config = state::LoadCliConfig();
  if (!config || config->api_key.empty()) return Failf("not authenticated");
  auto remotes = api::Client(config->api_url, config->api_key).ListRemotes();
  if (!remotes) return Fail(remotes.error());
  auto found = std::find_if(remotes->begin(), remotes->end(),
                            [&](const api::RemoteRecord& r) { return r.name == name; });
  if (found == remotes->end()) return Failf("remote not found: {}", name);

  std::string relay;
  if (auto remote = state::LoadRemoteConfig(); remote && !remote->relay_url.empty()) {
    relay = remote->relay_url;
  } else {
    relay = endpoints::DeriveRelayUrl(config->api_url);
  }
  replaceFirst(relay, "https://", "wss://");
  replaceFirst(relay, "http://", "ws://");
  auto target = parseTarget(endpoints::SshWebSocketUrl(relay, found->id));
  if (!target) return Fail(Wrap("WebSocket connection failed", target.error()));

  std::optional<ssl::context> tls;
  if (target->tls) {
    tls.emplace(ssl::context::tls_client);
    error_code ec;
    tls->set_default_verify_paths(ec);
    if (ec) {
      return Fail(Wrap("WebSocket connection failed",
                       Errorf("load trusted certificates: {}", errText(ec))));
    }
  }
  auto session = std::make_shared<Session>(options, std::move(tls));
  return session->Run(*target, config->api_key);
}

}  // namespace orvel::cli
