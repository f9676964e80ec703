#include "relay/client.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>

#include <cctype>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <utility>

#include "core/clock.h"
#include "core/json.h"
#include "relay/maybe_tls_stream.h"

namespace orvel::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace bj = boost::json;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kHandshakeVersion = "0.1.0";
// The kind of a connection's error when the relay gave the link to another machine.
constexpr std::string_view kReplacedKind = "link replaced";
// Bytes masked at a time when a frame is sent (Beast's own default is 4 KiB).
constexpr std::size_t kWriteBufferBytes = 64 << 10;

void replaceFirst(std::string& s, std::string_view from, std::string_view to) {
  if (auto pos = s.find(from); pos != std::string::npos) s.replace(pos, from.size(), to);
}

// Library messages start with a capital ("Connection refused"); ours are lower case.
std::string errText(const error_code& ec) {
  if (ec == asio::error::not_connected) return "connection closed";
  std::string m = ec.message();
  if (m.size() > 1 && std::isupper(static_cast<unsigned char>(m[0])) &&
      std::islower(static_cast<unsigned char>(m[1]))) {
    m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  }
  return m;
}

// Non-finite numbers have no JSON form; refuse them rather than write something else.
std::optional<std::string> unsupportedValue(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::double_:
      if (std::isnan(v.get_double())) return "NaN";
      if (std::isinf(v.get_double())) return v.get_double() > 0 ? "+Inf" : "-Inf";
      return std::nullopt;
    case bj::kind::array:
      for (const auto& e : v.get_array()) {
        if (auto bad = unsupportedValue(e)) return bad;
      }
      return std::nullopt;
    case bj::kind::object:
      for (const auto& m : v.get_object()) {
        if (auto bad = unsupportedValue(m.value())) return bad;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// A notification frame; params objects are written with sorted keys (they are built as maps).
Result<std::string> encodeNotification(std::string_view method, const bj::value& params) {
  if (auto bad = unsupportedValue(params)) return Failf("json: unsupported value: {}", *bad);
  jsonrpc::JsonRpcRequest req;
  req.method = std::string(method);
  req.params = json::Write(params, {.sort_keys = true});
  return jsonrpc::EncodeRequest(req);
}

// Resumes a suspended coroutine from any thread; called at most once.
using Resume = std::move_only_function<void()>;

// Suspends the calling coroutine until the Resume handed to start() is called.
template <class Start>
asio::awaitable<void> suspendUntil(Start start) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&start](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        start(Resume([h = std::move(handler), work = std::move(work)]() mutable {
          asio::post(work.get_executor(), std::move(h));
        }));
      },
      asio::use_awaitable);
}

struct ParsedUrl {
  bool tls = false;
  std::string host;         // for resolving and certificate checks (no brackets)
  std::string port;         // service for resolving
  std::string host_header;  // as written in the URL, with the port when there is one
  std::string target;
};

Result<ParsedUrl> parseURL(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Failf("malformed url {}: {}", url, u.error().message());
  ParsedUrl p;
  if (u->scheme() == "wss") {
    p.tls = true;
  } else if (u->scheme() != "ws") {
    return Failf("malformed ws or wss url {}", url);
  }
  if (u->host_type() == boost::urls::host_type::ipv6) {
    p.host = u->host_ipv6_address().to_string();
  } else {
    p.host = std::string(u->encoded_host());
  }
  if (p.host.empty()) return Failf("malformed url {}: missing host", url);
  p.port = u->has_port() ? std::string(u->port()) : (p.tls ? "443" : "80");
  p.host_header = std::string(u->encoded_host_and_port());
  p.target = std::string(u->encoded_path());
  if (p.target.empty()) p.target = "/";
  if (u->has_query()) p.target += "?" + std::string(u->encoded_query());
  return p;
}

}  // namespace

Result<std::string> BuildUrl(std::string_view relay_url, std::string_view remote_id) {
  std::string u(relay_url);
  while (!u.empty() && u.back() == '/') u.pop_back();
  replaceFirst(u, "https://", "wss://");
  replaceFirst(u, "http://", "ws://");
  if (!u.starts_with("ws://") && !u.starts_with("wss://")) u = "wss://" + u;
  if (remote_id.empty()) return Failf("remote id is required");
  return fmt::format("{}/v1/remote/{}/ws", u, remote_id);
}

// The client's state shared with its connections.
struct ClientCore {
  std::string relay_url;
  std::string remote_id;
  std::string secret;
  std::vector<std::string> capabilities;
  std::string workspace;
  std::string git_remote;
  std::shared_ptr<Logger> log;
  jsonrpc::MessageHandler handler;
  WsClientOptions options;
  std::unique_ptr<Executor> own_executor;  // when the options name none
  Executor* executor = nullptr;

  // What Run waits for before it returns: its handlers, and (on a shared I/O context, which
  // does not stop with the client) every connection object, whose late completions use this.
  std::mutex live_mu;
  std::condition_variable live_cv;
  int handlers = 0;     // guarded by live_mu
  int connections = 0;  // guarded by live_mu

  // Runs task on the executor, counted until it returns.
  Status Submit(Executor::Task task) {
    {
      std::lock_guard lock(live_mu);
      ++handlers;
    }
    Status posted = executor->Post([this, task = std::move(task)]() mutable {
      task();
      task = nullptr;
      endOne(handlers);
    });
    if (!posted) endOne(handlers);
    return posted;
  }
  void endOne(int& count) {
    std::lock_guard lock(live_mu);  // notified under the lock: the waiter may free this next
    --count;
    live_cv.notify_all();
  }
  void WaitNone(const int& count) {
    std::unique_lock lock(live_mu);
    live_cv.wait(lock, [&count] { return count == 0; });
  }
};

namespace {

// One WebSocket connection to the relay: dial, handshake, read loop with its heartbeat, ping
// and read-deadline tasks, and the send queue. Lives on the client's I/O thread; Enqueue()
// and WriteBlocking() may be called from any thread, also after the connection has ended.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Done = std::move_only_function<void(error_code)>;

  Connection(asio::any_io_executor ex, ssl::context* tls, ClientCore& core, Context outer)
      : live_(core),
        ex_(std::move(ex)),
        core_(core),
        outer_(std::move(outer)),
        ws_(ex_, tls),
        resolver_(ex_),
        dial_timer_(ex_),
        watchdog_timer_(ex_),
        heartbeat_timer_(ex_),
        ping_timer_(ex_),
        ping_deadline_timer_(ex_),
        close_timer_(ex_),
        queue_timer_(ex_) {}

  asio::awaitable<Status> Dial(std::string url);
  // Handshake, then reads until the connection fails or the outer context ends. publish runs
  // once the handshake is queued, so that it is the first frame whoever sends next; reset runs
  // once it is written.
  asio::awaitable<Status> Serve(const std::string& url, std::move_only_function<void()> publish,
                                std::move_only_function<void()> reset);
  // Clears the send queue, closes the socket and stops the connection's tasks. I/O thread.
  void Teardown();
  // The outer context has ended. I/O thread.
  void OnOuterCancel();
  // The relay closed the link because a newer link of the same remote took its place.
  bool Replaced() { return std::string_view(ws_.reason().reason) == jsonrpc::kLinkReplaced; }

  void Enqueue(std::string frame, Done done);
  Status WriteBlocking(std::string frame);

 private:
  // Queues a frame and waits for its write; queued (if any) runs right after queueing.
  asio::awaitable<error_code> writeAsync(std::string frame,
                                         std::move_only_function<void()>* queued = nullptr);
  void writeNext();
  void closeSocket();
  void armReadDeadline();
  asio::awaitable<void> watchdog(std::shared_ptr<Connection> self);
  asio::awaitable<void> heartbeatLoop(std::shared_ptr<Connection> self);
  asio::awaitable<void> pingLoop(std::shared_ptr<Connection> self);
  asio::awaitable<void> sendClose(std::shared_ptr<Connection> self);
  // Runs the request in a free slot, or queues it behind the slots, or (queue full) refuses it
  // with "server busy". Never waits, so the read loop keeps reading. I/O thread.
  void admit(jsonrpc::JsonRpcRequest req, std::size_t bytes);
  // A slot is free again: passes it to the oldest queued request, if any. Any thread.
  void releaseSlot();
  // Drops the queued requests: their connection or the whole link is ending. Any thread.
  void dropQueued();
  // Answers a call -32000 with why, logging it when asked. Any thread.
  void refuse(const jsonrpc::JsonRpcRequest& req, const std::string& why, bool log);
  // Answers "server busy" to the waiting calls whose wait limit has passed; the timer that
  // does it follows the oldest one. I/O thread.
  void expireQueued();
  void armQueueTimer();
  // Hands the request to the executor; when it cannot take it, answers "server busy" here
  // rather than run a handler on the I/O thread, where one that sends a notification would
  // wait for a write only this thread can do. done runs once the response is written.
  void dispatch(jsonrpc::JsonRpcRequest req, Resume done);
  // Runs the handler (on a pool thread) and queues its response.
  void handleRequest(const jsonrpc::JsonRpcRequest& req, Resume done);
  void respond(const jsonrpc::JsonRpcRequest& req, jsonrpc::JsonRpcResponse resp, Resume done);

  // Counts the connection as live until its last member is gone (declared first, so it is
  // destroyed last): Run may return, and the client go, once the count is zero.
  struct Live {
    explicit Live(ClientCore& c) : core(c) {
      std::lock_guard lock(core.live_mu);
      ++core.connections;
    }
    ~Live() { core.endOne(core.connections); }
    ClientCore& core;
  };
  Live live_;
  asio::any_io_executor ex_;
  ClientCore& core_;
  Context outer_;
  websocket::stream<net::MaybeTlsStream> ws_;
  tcp::resolver resolver_;
  asio::steady_timer dial_timer_;
  asio::steady_timer watchdog_timer_;
  asio::steady_timer heartbeat_timer_;
  asio::steady_timer ping_timer_;
  asio::steady_timer ping_deadline_timer_;
  asio::steady_timer close_timer_;
  asio::steady_timer queue_timer_;  // the oldest waiting call's wait limit
  bool queue_timer_armed_ = false;  // I/O thread

  // I/O thread only.
  bool dialing_ = false;
  bool dial_timed_out_ = false;
  bool stopped_ = false;        // torn down
  bool reading_ = false;        // a read is in progress (the deadline applies)
  bool close_started_ = false;  // our close frame is on its way
  bool ping_pending_ = false;
  SteadyClock::time_point deadline_;
  std::optional<std::string> fail_reason_;  // why the socket was closed under the read

  // The send queue.
  std::mutex send_mu_;
  bool open_ = true;                                // guarded by send_mu_; false once torn down
  bool writing_ = false;                            // guarded by send_mu_
  std::deque<std::pair<std::string, Done>> queue_;  // guarded by send_mu_
  std::string current_;                             // frame being written; I/O thread
  Done current_done_;                               // I/O thread

  // Request slots.
  std::mutex slot_mu_;
  int in_flight_ = 0;      // guarded by slot_mu_
  bool admitting_ = true;  // guarded by slot_mu_
  // Calls waiting for a slot, oldest first.
  struct Waiting {
    jsonrpc::JsonRpcRequest req;
    std::size_t bytes = 0;               // of its frame
    SteadyClock::time_point give_up_at;  // then it is answered "server busy"
  };
  std::deque<Waiting> slot_queue_;    // slot_mu_
  std::size_t slot_queue_bytes_ = 0;  // slot_mu_
  bool busy_logged_ = false;          // slot_mu_; refusals logged since the queue last emptied
};

asio::awaitable<Status> Connection::Dial(std::string url) {
  auto parsed = parseURL(url);
  if (!parsed) co_return Fail(parsed.error());
  auto& p = *parsed;
  if (p.tls && !ws_.next_layer().tls()) co_return Failf("tls is not available");
  if (!p.tls && ws_.next_layer().tls()) co_return Failf("internal: tls stream for a ws url");

  dialing_ = true;
  dial_timer_.expires_after(core_.options.handshake_timeout);
  dial_timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (ec || !self->dialing_) return;
    self->dial_timed_out_ = true;
    self->resolver_.cancel();
    self->closeSocket();
  });
  auto fail = [&](std::string_view step, const error_code& ec) -> Status {
    dialing_ = false;
    dial_timer_.cancel();
    if (dial_timed_out_) {
      return Failf("opening handshake timed out after {}",
                   FormatDuration(core_.options.handshake_timeout));
    }
    if (outer_.Done()) return Fail(outer_.Err());
    return Failf("{}: {}", step, errText(ec));
  };

  auto [rec, endpoints] = co_await resolver_.async_resolve(p.host, p.port, kTuple);
  if (rec) co_return fail("resolve " + p.host, rec);
  auto& socket = ws_.next_layer().next_layer();
  if (auto [ec, ep] = co_await asio::async_connect(socket, endpoints, kTuple); ec) {
    co_return fail("connect", ec);
  }
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (auto* tls = ws_.next_layer().tls()) {
    error_code ec;
    asio::ip::make_address(p.host, ec);
    if (ec && !SSL_set_tlsext_host_name(tls->native_handle(), p.host.c_str())) {
      dialing_ = false;
      dial_timer_.cancel();
      co_return Failf("tls handshake: cannot set server name {}", p.host);
    }
    tls->set_verify_mode(ssl::verify_peer);
    tls->set_verify_callback(ssl::host_name_verification(p.host));
    if (auto [hec] = co_await tls->async_handshake(ssl::stream_base::client, kTuple); hec) {
      co_return fail("tls handshake", hec);
    }
  }
  ws_.set_option(
      websocket::stream_base::decorator([secret = core_.secret](websocket::request_type& req) {
        if (!secret.empty()) req.set(http::field::authorization, "Bearer " + secret);
      }));
  websocket::response_type res;
  auto [wec] = co_await ws_.async_handshake(res, p.host_header, p.target, kTuple);
  if (wec == websocket::error::upgrade_declined) {
    dialing_ = false;
    dial_timer_.cancel();
    co_return Failf("bad handshake: {} {}", res.result_int(), std::string(res.reason()));
  }
  if (wec) co_return fail("websocket handshake", wec);
  dialing_ = false;
  dial_timer_.cancel();
  ws_.read_message_max(core_.options.max_incoming_message);
  ws_.auto_fragment(false);  // each message is one frame
  // A client masks what it sends, through a buffer of this size: each fill is one write to the
  // socket, so a large frame (a whole file) goes out in few system calls, not thousands.
  ws_.write_buffer_bytes(kWriteBufferBytes);
  ws_.text(true);
  co_return Ok();
}

asio::awaitable<Status> Connection::Serve(const std::string& url,
                                          std::move_only_function<void()> publish,
                                          std::move_only_function<void()> reset) {
  auto self = shared_from_this();
  bj::object hs;
  hs["remoteId"] = core_.remote_id;
  bj::array caps;
  for (const auto& c : core_.capabilities) caps.emplace_back(c);
  hs["capabilities"] = std::move(caps);
  hs["workspace"] = core_.workspace;
  hs["gitRemote"] = core_.git_remote;
  hs["version"] = kHandshakeVersion;
  auto frame = encodeNotification("system/handshake", hs);
  if (!frame) co_return Fail(Wrap("marshal handshake params", frame.error()));
  if (auto ec = co_await writeAsync(std::move(*frame), &publish); ec) {
    co_return Failf("send handshake: {}", errText(ec));
  }
  core_.log->Info("connected to relay", {{"url", url}});
  reset();
  if (core_.options.on_connected) core_.options.on_connected();

  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close) {
      deadline_ = SteadyClock::now() + core_.options.read_deadline;
    }
  });
  asio::co_spawn(ex_, watchdog(self), asio::detached);
  asio::co_spawn(ex_, heartbeatLoop(self), asio::detached);
  asio::co_spawn(ex_, pingLoop(self), asio::detached);

  for (;;) {
    if (outer_.Done()) {
      if (!close_started_) co_await sendClose(self);
      co_return Fail(outer_.Err());
    }
    armReadDeadline();
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
    reading_ = false;
    if (ec) {
      if (fail_reason_) co_return Failf("read message: {}", *fail_reason_);
      if (close_started_ && outer_.Done()) co_return Fail(outer_.Err());
      if (ec == websocket::error::closed) {
        const auto& cr = ws_.reason();
        std::string text = fmt::format("websocket: close {}", static_cast<int>(cr.code));
        if (!cr.reason.empty()) text += ": " + std::string(cr.reason.data(), cr.reason.size());
        co_return Failf("read message: {}", text);
      }
      co_return Failf("read message: {}", errText(ec));
    }
    std::string text = beast::buffers_to_string(buffer.data());
    auto req = jsonrpc::DecodeRequest(text);
    if (!req) {
      core_.log->Error("invalid json-rpc message", {{"error", req.error()}});
      std::string answer = jsonrpc::EncodeResponse(jsonrpc::ParseErrorResponse()).value_or("");
      if (auto wec = co_await writeAsync(std::move(answer)); wec) {
        co_return Failf("write parse error response: {}", errText(wec));
      }
      continue;
    }
    if (req->method.starts_with("ssh/")) {
      // In arrival order, one at a time: nothing else is read until this one is done.
      co_await suspendUntil([&](Resume resume) { dispatch(std::move(*req), std::move(resume)); });
      continue;
    }
    admit(std::move(*req), text.size());
  }
}

void Connection::dispatch(jsonrpc::JsonRpcRequest req, Resume done) {
  // Shared so that a refused task leaves the request and its completion with us.
  struct Job {
    jsonrpc::JsonRpcRequest req;
    Resume done;
  };
  auto job = std::make_shared<Job>(Job{std::move(req), std::move(done)});
  Status posted = core_.Submit(
      [self = shared_from_this(), job] { self->handleRequest(job->req, std::move(job->done)); });
  if (posted) return;
  core_.log->Error("request refused", {{"error", posted.error()}, {"method", job->req.method}});
  if (job->req.IsNotification()) {
    job->done();
    return;
  }
  respond(job->req,
          jsonrpc::ErrorResponse(job->req, jsonrpc::kServerError,
                                 "server busy: " + posted.error().message()),
          std::move(job->done));
}

void Connection::handleRequest(const jsonrpc::JsonRpcRequest& req, Resume done) {
  std::optional<jsonrpc::JsonRpcResponse> resp;
  try {
    if (core_.handler) resp = core_.handler(outer_, req);
  } catch (const std::exception& e) {
    core_.log->Error("panic in request handler", {{"method", req.method}, {"error", e.what()}});
    resp = jsonrpc::ErrorResponse(req, jsonrpc::kInternalError,
                                  std::string(jsonrpc::kHandlerPanicked));
  } catch (...) {
    core_.log->Error("panic in request handler",
                     {{"method", req.method}, {"error", "unknown exception"}});
    resp = jsonrpc::ErrorResponse(req, jsonrpc::kInternalError,
                                  std::string(jsonrpc::kHandlerPanicked));
  }
  if (!resp) {
    done();
    return;
  }
  respond(req, std::move(*resp), std::move(done));
}

void Connection::respond(const jsonrpc::JsonRpcRequest& req, jsonrpc::JsonRpcResponse resp,
                         Resume done) {
  auto frame = jsonrpc::EncodeResponse(std::move(resp));
  if (!frame) {
    core_.log->Error("write response failed",
                     {{"error", Wrap("marshal message", frame.error())}, {"method", req.method}});
    done();
    return;
  }
  if (frame->size() > core_.options.max_response) {
    // The relay would drop the whole link, and every call on it, for one frame above its limit:
    // fail only this call.
    const std::string why =
        fmt::format("response too large: {} bytes encoded, above the link's limit of {} bytes",
                    frame->size(), core_.options.max_response);
    core_.log->Error("response too large", {{"error", why}, {"method", req.method}});
    frame = jsonrpc::EncodeResponse(jsonrpc::ErrorResponse(req, jsonrpc::kInternalError, why));
    if (!frame) {
      done();
      return;
    }
  }
  // The handler does not wait for the write: the slot (or the read loop) is given back when the
  // frame has been written or has failed.
  Enqueue(std::move(*frame), [self = shared_from_this(), method = req.method,
                              done = std::move(done)](error_code ec) mutable {
    if (ec) {
      self->core_.log->Error("write response failed", {{"error", errText(ec)}, {"method", method}});
    }
    done();
  });
}

void Connection::admit(jsonrpc::JsonRpcRequest req, std::size_t bytes) {
  const WsClientOptions& o = core_.options;
  std::size_t queued = 0;
  bool log = false;
  {
    std::unique_lock lock(slot_mu_);
    if (!admitting_ || outer_.Done()) return;  // nobody would see the answer
    if (in_flight_ < o.request_slots) {
      ++in_flight_;
      lock.unlock();
      dispatch(std::move(req), [self = shared_from_this()] { self->releaseSlot(); });
      return;
    }
    // Waiting calls are bounded in number and in size: a client that keeps sending slow calls
    // gets told so at once instead of growing the daemon without end.
    if (slot_queue_.size() < o.request_queue &&
        slot_queue_bytes_ + bytes <= o.request_queue_bytes) {
      slot_queue_bytes_ += bytes;
      slot_queue_.push_back({std::move(req), bytes, SteadyClock::now() + o.request_queue_wait});
      lock.unlock();
      armQueueTimer();
      return;
    }
    queued = slot_queue_.size();
    log = !std::exchange(busy_logged_, true);
  }
  refuse(req,
         fmt::format("server busy: all {} request slots are taken and {} calls are waiting",
                     o.request_slots, queued),
         log);
}

void Connection::refuse(const jsonrpc::JsonRpcRequest& req, const std::string& why, bool log) {
  // Once per busy spell: a flood of refused calls must not become a flood of log lines.
  if (log) core_.log->Warn("request refused", {{"error", why}, {"method", req.method}});
  if (req.IsNotification()) return;
  respond(req, jsonrpc::ErrorResponse(req, jsonrpc::kServerError, why), [] {});
}

void Connection::armQueueTimer() {
  if (queue_timer_armed_ || stopped_) return;
  SteadyClock::time_point at;
  {
    std::lock_guard lock(slot_mu_);
    if (slot_queue_.empty()) return;
    at = slot_queue_.front().give_up_at;
  }
  queue_timer_armed_ = true;
  queue_timer_.expires_at(at);
  queue_timer_.async_wait([self = shared_from_this()](error_code ec) {
    self->queue_timer_armed_ = false;
    if (ec || self->stopped_) return;
    self->expireQueued();
    self->armQueueTimer();
  });
}

void Connection::expireQueued() {
  // The oldest come first, so the expired ones are at the front.
  std::vector<jsonrpc::JsonRpcRequest> expired;
  bool log = false;
  {
    std::lock_guard lock(slot_mu_);
    const auto now = SteadyClock::now();
    while (!slot_queue_.empty() && slot_queue_.front().give_up_at <= now) {
      slot_queue_bytes_ -= slot_queue_.front().bytes;
      expired.push_back(std::move(slot_queue_.front().req));
      slot_queue_.pop_front();
    }
    if (!expired.empty()) log = !std::exchange(busy_logged_, true);
    if (slot_queue_.empty()) busy_logged_ = false;
  }
  const std::string why =
      fmt::format("server busy: all {} request slots stayed taken for {}",
                  core_.options.request_slots, FormatDuration(core_.options.request_queue_wait));
  for (const auto& req : expired) {
    refuse(req, why, log);
    log = false;
  }
}

void Connection::releaseSlot() {
  std::optional<jsonrpc::JsonRpcRequest> next;
  {
    std::lock_guard lock(slot_mu_);
    if (slot_queue_.empty() || !admitting_ || outer_.Done()) {
      --in_flight_;
    } else {
      // The slot passes straight to the oldest waiting call.
      next = std::move(slot_queue_.front().req);
      slot_queue_bytes_ -= slot_queue_.front().bytes;
      slot_queue_.pop_front();
      if (slot_queue_.empty()) busy_logged_ = false;
    }
  }
  if (next) dispatch(std::move(*next), [self = shared_from_this()] { self->releaseSlot(); });
}

void Connection::dropQueued() {
  std::deque<Waiting> dropped;
  {
    std::lock_guard lock(slot_mu_);
    admitting_ = false;
    dropped.swap(slot_queue_);
    slot_queue_bytes_ = 0;
  }
}

void Connection::OnOuterCancel() {
  if (stopped_) return;
  if (dialing_) {
    resolver_.cancel();
    closeSocket();
    return;
  }
  dropQueued();
  if (close_started_) return;
  if (reading_) {
    // A pending read would otherwise last until the relay's next frame: close now, and the
    // read ends with the relay's answer to the close.
    close_started_ = true;
    asio::co_spawn(ex_, sendClose(shared_from_this()), asio::detached);
    return;
  }
  // The read loop is held elsewhere: by an inline handler or a write that
  // the relay does not take. Give it a bounded time to come back and close; then close the
  // socket, which fails the stalled writes and so frees the handler waiting on them.
  close_timer_.expires_after(core_.options.control_write_timeout);
  close_timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (!ec && !self->close_started_) self->closeSocket();
  });
}

asio::awaitable<void> Connection::sendClose(std::shared_ptr<Connection> self) {
  close_started_ = true;
  // Bounds both the write of our close frame and the wait for the relay's answer.
  close_timer_.expires_after(core_.options.control_write_timeout);
  close_timer_.async_wait([self](error_code ec) {
    if (!ec) self->closeSocket();
  });
  co_await ws_.async_close(websocket::close_code::normal, kTuple);
  close_timer_.cancel();
}

void Connection::closeSocket() {
  error_code ignored;
  ws_.next_layer().next_layer().close(ignored);
}

void Connection::armReadDeadline() {
  deadline_ = SteadyClock::now() + core_.options.read_deadline;
  reading_ = true;
  if (watchdog_timer_.expiry() > deadline_) watchdog_timer_.cancel();
}

asio::awaitable<void> Connection::watchdog([[maybe_unused]] std::shared_ptr<Connection> self) {
  while (!stopped_) {
    watchdog_timer_.expires_at(reading_ ? deadline_ : SteadyClock::time_point::max());
    co_await watchdog_timer_.async_wait(kTuple);
    if (stopped_) co_return;
    if (reading_ && SteadyClock::now() >= deadline_) {
      fail_reason_ = "no traffic from relay within " + FormatDuration(core_.options.read_deadline);
      closeSocket();
      co_return;
    }
  }
}

asio::awaitable<void> Connection::heartbeatLoop([[maybe_unused]] std::shared_ptr<Connection> self) {
  const auto interval = core_.options.heartbeat_interval;
  auto next = SteadyClock::now() + interval;
  for (;;) {
    heartbeat_timer_.expires_at(next);
    auto [ec] = co_await heartbeat_timer_.async_wait(kTuple);
    if (ec || stopped_) co_return;
    next += interval;
    if (next < SteadyClock::now()) next = SteadyClock::now() + interval;  // ticks are dropped
    bj::object params;
    params["timestamp"] = FormatRfc3339(std::chrono::system_clock::now());
    auto frame = encodeNotification("system/heartbeat", params);
    if (!frame) {
      core_.log->Error("marshal heartbeat params", {{"error", frame.error()}});
      continue;
    }
    if (auto wec = co_await writeAsync(std::move(*frame)); wec) {
      core_.log->Error("send heartbeat failed", {{"error", errText(wec)}});
      co_return;
    }
  }
}

asio::awaitable<void> Connection::pingLoop(std::shared_ptr<Connection> self) {
  const auto interval = core_.options.ping_interval;
  auto next = SteadyClock::now() + interval;
  for (;;) {
    ping_timer_.expires_at(next);
    auto [ec] = co_await ping_timer_.async_wait(kTuple);
    if (ec || stopped_) co_return;
    next += interval;
    if (next < SteadyClock::now()) next = SteadyClock::now() + interval;
    bool timed_out = false;
    ping_pending_ = true;
    ping_deadline_timer_.expires_after(core_.options.control_write_timeout);
    ping_deadline_timer_.async_wait([this, self, &timed_out](error_code tec) {
      if (tec || !ping_pending_ || stopped_) return;
      // A connection that cannot take a ping for this long is gone.
      timed_out = true;
      fail_reason_ =
          "ping not written within " + FormatDuration(core_.options.control_write_timeout);
      closeSocket();
    });
    auto [pec] = co_await ws_.async_ping({}, kTuple);
    ping_pending_ = false;
    ping_deadline_timer_.cancel();
    if (pec) {
      core_.log->Warn("send websocket ping failed",
                      {{"error", timed_out ? std::string("i/o timeout") : errText(pec)}});
      co_return;
    }
  }
}

void Connection::Teardown() {
  stopped_ = true;
  std::deque<std::pair<std::string, Done>> pending;
  {
    std::lock_guard lock(send_mu_);
    open_ = false;
    pending.swap(queue_);
  }
  for (auto& [frame, done] : pending) done(asio::error::not_connected);
  dropQueued();
  resolver_.cancel();
  closeSocket();
  dial_timer_.cancel();
  watchdog_timer_.cancel();
  heartbeat_timer_.cancel();
  ping_timer_.cancel();
  ping_deadline_timer_.cancel();
  close_timer_.cancel();
  queue_timer_.cancel();
}

void Connection::Enqueue(std::string frame, Done done) {
  {
    std::unique_lock lock(send_mu_);
    if (open_) {
      queue_.emplace_back(std::move(frame), std::move(done));
      if (writing_) return;
      writing_ = true;
      lock.unlock();
      asio::post(ex_, [self = shared_from_this()] { self->writeNext(); });
      return;
    }
  }
  done(asio::error::not_connected);
}

void Connection::writeNext() {
  {
    std::lock_guard lock(send_mu_);
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
    current_ = std::move(queue_.front().first);
    current_done_ = std::move(queue_.front().second);
    queue_.pop_front();
  }
  ws_.async_write(asio::buffer(current_), [self = shared_from_this()](error_code ec, std::size_t) {
    Done done = std::move(self->current_done_);
    self->current_done_ = nullptr;
    done(ec);
    self->writeNext();
  });
}

asio::awaitable<error_code> Connection::writeAsync(std::string frame,
                                                   std::move_only_function<void()>* queued) {
  error_code result;
  co_await suspendUntil([&](Resume resume) {
    Enqueue(std::move(frame), [&result, resume = std::move(resume)](error_code ec) mutable {
      result = ec;
      resume();
    });
    if (queued && *queued) (*queued)();
  });
  co_return result;
}

Status Connection::WriteBlocking(std::string frame) {
  auto promise = std::make_shared<std::promise<error_code>>();
  auto future = promise->get_future();
  Enqueue(std::move(frame), [promise](error_code ec) { promise->set_value(ec); });
  if (auto ec = future.get(); ec) return Failf("{}", errText(ec));
  return Ok();
}

}  // namespace

struct WsClient::Impl {
  // Declared so that an executor of the client's own (in core) is joined first, then the I/O
  // context goes, and the TLS context, which streams point to, goes last.
  std::optional<ssl::context> tls;
  std::optional<asio::io_context> own_ioc;  // when the options name none
  asio::io_context* ioc = nullptr;
  // Everything of the link runs here: a strand of a shared io_context, so however many threads
  // run it the link needs no locks; the own io_context itself, which only Run's thread runs.
  asio::any_io_executor strand;
  ClientCore core;
  std::optional<Error> tls_error;  // a bad extra CA file fails every wss dial
  bool tls_loaded = false;         // strand only

  std::mutex conn_mu;
  std::shared_ptr<Connection> conn;  // guarded by conn_mu; set from dial to clean-up

  // Strand only.
  std::shared_ptr<Connection> active;  // the connection being dialled or served
  std::optional<asio::steady_timer> backoff_timer;
  std::optional<asio::steady_timer> deadline_timer;
  bool cancelled = false;

  asio::awaitable<Status> runLoop(Context ctx);
  asio::awaitable<Status> connectOnce(const Context& ctx, std::move_only_function<void()> reset);
  void onCancel();
  void loadTls();
};

// The TLS context with the trusted certificates (set up, the system's bundle holds over a
// megabyte) is made at the first wss:// dial: a link over ws:// never pays for it.
void WsClient::Impl::loadTls() {
  if (tls_loaded) return;
  tls_loaded = true;
  auto& ctx = tls.emplace(ssl::context::tls_client);
  error_code ec;
  ctx.set_default_verify_paths(ec);
  if (!ec && !core.options.extra_ca_file.empty()) {
    ctx.load_verify_file(core.options.extra_ca_file, ec);
  }
  if (!ec) ctx.set_verify_mode(ssl::verify_peer, ec);
  if (ec) tls_error = Errorf("load trusted certificates: {}", errText(ec));
}

asio::awaitable<Status> WsClient::Impl::connectOnce(const Context& ctx,
                                                    std::move_only_function<void()> reset) {
  auto url = BuildUrl(core.relay_url, core.remote_id);
  if (!url) co_return Fail(url.error());
  const bool wss = url->starts_with("wss://");
  if (wss) loadTls();
  if (wss && tls_error) co_return Fail(Wrap("dial websocket", *tls_error));
  active = std::make_shared<Connection>(strand, wss ? &*tls : nullptr, core, ctx);
  auto c = active;
  if (cancelled) c->OnOuterCancel();
  Status st = co_await c->Dial(*url);
  if (!st) {
    c->Teardown();
    active.reset();
    co_return Fail(Wrap("dial websocket", st.error()));
  }
  std::move_only_function<void()> publish = [this, c] {
    std::lock_guard lock(conn_mu);
    conn = c;
  };
  st = co_await c->Serve(*url, std::move(publish), std::move(reset));
  if (!st && c->Replaced()) st = Fail(Error(st.error()).WithKind(kReplacedKind));
  {
    std::lock_guard lock(conn_mu);
    conn.reset();
  }
  c->Teardown();
  active.reset();
  if (core.options.on_link_lost) core.options.on_link_lost();
  co_return st;
}

asio::awaitable<Status> WsClient::Impl::runLoop(Context ctx) {
  auto current = core.options.backoff_initial;
  backoff_timer.emplace(strand);
  while (!ctx.Done()) {
    Status st =
        co_await connectOnce(ctx, [&current, this] { current = core.options.backoff_initial; });
    if (st || ctx.Done()) break;
    auto wait = current;
    if (st.error().kind() == kReplacedKind) {
      wait = core.options.replaced_backoff;
      core.log->Warn("another machine uses this registration, backing off",
                     {{"error", st.error()}, {"reconnectIn", FormatDuration(wait)}});
    } else {
      if (current < core.options.backoff_max) {
        current = std::min(current * 2, core.options.backoff_max);
      }
      core.log->Warn("websocket disconnected",
                     {{"error", st.error()}, {"reconnectIn", FormatDuration(wait)}});
    }
    if (cancelled) break;
    backoff_timer->expires_after(wait);
    co_await backoff_timer->async_wait(kTuple);
  }
  co_return Fail(ctx.Err());
}

void WsClient::Impl::onCancel() {
  cancelled = true;
  if (backoff_timer) backoff_timer->cancel();
  if (active) active->OnOuterCancel();
}

WsClient::WsClient(std::string relay_url, std::string remote_id, std::string secret,
                   std::vector<std::string> capabilities, std::string workspace,
                   std::string git_remote, std::shared_ptr<Logger> log,
                   jsonrpc::MessageHandler handler, WsClientOptions options)
    : impl_(std::make_unique<Impl>()) {
  auto& c = impl_->core;
  c.relay_url = std::move(relay_url);
  c.remote_id = std::move(remote_id);
  c.secret = std::move(secret);
  c.capabilities = std::move(capabilities);
  c.workspace = std::move(workspace);
  c.git_remote = std::move(git_remote);
  c.log = log ? std::move(log) : Logger::Discard();
  c.handler = std::move(handler);
  c.options = std::move(options);

  if (c.options.executor) {
    c.executor = c.options.executor;
  } else {
    c.own_executor = std::make_unique<Executor>();
    c.executor = c.own_executor.get();
  }
  impl_->ioc = c.options.io_context ? c.options.io_context : &impl_->own_ioc.emplace(1);
  impl_->strand = impl_->own_ioc ? asio::any_io_executor(impl_->ioc->get_executor())
                                 : asio::any_io_executor(asio::make_strand(*impl_->ioc));
}

WsClient::~WsClient() = default;

void WsClient::SetHandler(jsonrpc::MessageHandler handler) {
  impl_->core.handler = std::move(handler);
}

namespace {

// Lets a context's cancel callback reach the client only while Run is running: a callback
// that fires as Run returns must not post onto a client that may be gone by then.
struct CancelHook {
  std::mutex mu;
  std::function<void()> post;  // guarded by mu; cleared when Run ends
};

}  // namespace

Status WsClient::Run(const Context& ctx) {
  Impl* impl = impl_.get();
  const bool own = impl->own_ioc.has_value();
  if (own) impl->ioc->restart();

  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;  // guarded by done_mu
  Status result = Fail(Error("relay client: run ended unexpectedly"));
  asio::post(impl->strand, [impl, ctx] {
    impl->cancelled = false;
    // Cancel() reaches the loop through OnCancel; a deadline does not, so it gets a timer.
    if (auto d = ctx.Deadline()) {
      impl->deadline_timer.emplace(impl->strand, *d);
      impl->deadline_timer->async_wait([impl](error_code ec) {
        if (!ec) impl->onCancel();
      });
    }
  });
  asio::co_spawn(impl->strand, impl->runLoop(ctx),
                 [impl, &result, &done_mu, &done_cv, &done](std::exception_ptr e, Status st) {
                   if (impl->deadline_timer) impl->deadline_timer->cancel();
                   std::lock_guard lock(done_mu);
                   result = e ? Fail(Error("relay client: internal error")) : std::move(st);
                   done = true;
                   done_cv.notify_all();
                 });
  auto hook = std::make_shared<CancelHook>();
  hook->post = [impl] { asio::post(impl->strand, [impl] { impl->onCancel(); }); };
  const auto id = ctx.OnCancel([hook] {
    std::lock_guard lock(hook->mu);
    if (hook->post) hook->post();
  });

  if (own) {
    impl->ioc->run();
  } else {
    std::unique_lock lock(done_mu);
    done_cv.wait(lock, [&done] { return done; });
  }
  ctx.RemoveCallback(id);
  {
    std::lock_guard lock(hook->mu);
    hook->post = nullptr;
  }
  // Handlers see the ended context; once they are back, whatever the caller tore down for
  // them (the router, the tools) may go.
  impl->core.WaitNone(impl->core.handlers);
  if (!own) {
    // The owner's threads keep running: wait out the connections' last completions and
    // anything still queued on the strand (a late cancel, the deadline timer's abort).
    impl->core.WaitNone(impl->core.connections);
    // Shared: Run may return as soon as it is set, while the strand is still inside set_value.
    auto drained = std::make_shared<std::promise<void>>();
    std::future<void> strand_drained = drained->get_future();
    asio::post(impl->strand, [drained, impl] {
      impl->deadline_timer.reset();
      drained->set_value();
    });
    strand_drained.wait();
  }
  std::lock_guard lock(done_mu);
  return result;
}

Status WsClient::SendNotification(std::string_view method, const boost::json::value& params) {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lock(impl_->conn_mu);
    c = impl_->conn;
  }
  if (!c) return Failf("not connected");
  auto frame = encodeNotification(method, params);
  if (!frame) return Fail(Wrap("marshal notification params", frame.error()));
  return c->WriteBlocking(std::move(*frame));
}

Status WsClient::SendResponse(const jsonrpc::JsonRpcResponse& response) {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lock(impl_->conn_mu);
    c = impl_->conn;
  }
  if (!c) return Failf("not connected");
  auto frame = jsonrpc::EncodeResponse(response);
  if (!frame) return Fail(Wrap("marshal message", frame.error()));
  return c->WriteBlocking(std::move(*frame));
}

NotificationSender WsClient::Sender() {
  return [this](std::string_view method, const boost::json::value& params) {
    return SendNotification(method, params);
  };
}

}  // namespace orvel::relay
