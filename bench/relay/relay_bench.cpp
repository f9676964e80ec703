// Request round trips over the relay link on loopback, 16 in flight.
//
// A driver plays the relay: it sends JSON-RPC requests and keeps 16 outstanding, timing each
// round trip. It drives, in the same run, (1) a bare Beast WebSocket client that answers each
// request with a canned response (the reference) and (2) WsClient with handlers like
// "system/heartbeat" and "tools/list"; and, with --daemon=PATH, (3) the real `orvel connect`
// with its resident memory after start-up and after 100000 requests.
// Prints requests per second, p50/p99 latency and the ratio to the reference.
#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../summary.h"
#include "relay/client.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

extern char** environ;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr int kInFlight = 16;

// A tools/list-sized result: 30 tools with descriptions and schemas (about 9 KB).
std::string toolsListResult() {
  std::string r = "{\"tools\":[";
  for (int i = 0; i < 30; ++i) {
    if (i) r += ",";
    r += fmt::format(
        "{{\"name\":\"tool_{}\",\"description\":\"Does thing number {} in the workspace, "
        "carefully, and reports what it did in a short text result.\",\"inputSchema\":{{"
        "\"type\":\"object\",\"properties\":{{\"path\":{{\"type\":\"string\",\"description\":"
        "\"A path inside the workspace\"}},\"limit\":{{\"type\":\"integer\"}}}},\"required\":"
        "[\"path\"]}}}}",
        i, i);
  }
  return r + "]}";
}

const std::string kHeartbeatResult = "{\"status\":\"ok\"}";

struct Figures {
  double rps = 0;
  double p50_us = 0;
  double p99_us = 0;
  double response_bytes = 0;  // mean size of a response frame
};

std::optional<long> findId(std::string_view frame) {
  auto pos = frame.find("\"id\":");
  if (pos == std::string_view::npos) return std::nullopt;
  long id = 0;
  auto first = frame.data() + pos + 5;
  auto [p, ec] = std::from_chars(first, frame.data() + frame.size(), id);
  if (ec != std::errc()) return std::nullopt;
  return id;
}

// The relay side: accepts one WebSocket connection, reads its first frame (the handshake),
// then runs batches of requests with kInFlight outstanding, timing each round trip.
class Driver {
 public:
  Driver() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  int Port() const { return acceptor_.local_endpoint().port(); }

  // Waits for the peer to connect and announce itself.
  bool Accept() {
    bool ok = false;
    asio::co_spawn(ioc_, accept(ok), asio::detached);
    ioc_.run();
    ioc_.restart();
    return ok;
  }

  Figures Run(std::string method, int warmup, int total) {
    Figures out;
    if (!ws_) return out;
    asio::co_spawn(ioc_, drive(std::move(method), warmup, total, out), asio::detached);
    ioc_.run();
    ioc_.restart();
    return out;
  }

  void Close() {
    error_code ignored;
    if (ws_) ws_->next_layer().close(ignored);
  }

 private:
  asio::awaitable<void> accept(bool& ok) {
    auto [aec, socket] = co_await acceptor_.async_accept(kTuple);
    if (aec) co_return;
    socket.set_option(tcp::no_delay(true));
    auto& ws = ws_.emplace(std::move(socket));
    ws.read_message_max(0);
    if (auto [ec] = co_await ws.async_accept(kTuple); ec) co_return;
    beast::flat_buffer buffer;
    if (auto [ec, n] = co_await ws.async_read(buffer, kTuple); ec) co_return;
    ws.text(true);
    ok = true;
  }

  asio::awaitable<void> drive(std::string method, int warmup, int total, Figures& out) {
    auto& ws = *ws_;
    const int all = warmup + total;
    std::vector<Clock::time_point> sent(all);
    std::vector<double> latency;
    latency.reserve(total);
    int next = 0, done = 0;
    double bytes = 0;
    Clock::time_point start = Clock::now();
    beast::flat_buffer buffer;
    auto send = [&]() -> asio::awaitable<error_code> {
      sent[next] = Clock::now();
      std::string frame =
          fmt::format("{{\"jsonrpc\":\"2.0\",\"id\":{},\"method\":\"{}\",\"params\":{{}}}}",
                      id_base_ + next, method);
      ++next;
      auto [ec, n] = co_await ws.async_write(asio::buffer(frame), kTuple);
      co_return ec;
    };
    while (next < std::min(kInFlight, all)) {
      if (co_await send()) co_return;
    }
    while (done < all) {
      buffer.clear();
      auto [ec, n] = co_await ws.async_read(buffer, kTuple);
      if (ec) {
        fmt::print(stderr, "driver: read: {}\n", ec.message());
        co_return;
      }
      auto id = findId(beast::buffers_to_string(buffer.data()));
      if (!id || *id < id_base_ || *id >= id_base_ + all) continue;  // a notification
      const long k = *id - id_base_;
      bytes += static_cast<double>(buffer.size());
      ++done;
      if (done == warmup) start = Clock::now();
      if (k >= warmup) {
        latency.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - sent[k]).count());
      }
      if (next < all) {
        if (co_await send()) co_return;
      }
    }
    id_base_ += all;
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(latency.begin(), latency.end());
    out.rps = total / secs;
    out.p50_us = latency[latency.size() / 2];
    out.p99_us = latency[latency.size() * 99 / 100];
    out.response_bytes = bytes / all;
  }

  asio::io_context ioc_{1};
  tcp::acceptor acceptor_;
  std::optional<websocket::stream<tcp::socket>> ws_;
  long id_base_ = 1;  // ids stay unique across batches on one connection
};

// The reference peer: a bare Beast client answering each request with a canned result.
void referenceClient(int port, const std::string& result) {
  asio::io_context ioc{1};
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        websocket::stream<tcp::socket> ws(ioc);
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
        if (auto [ec] = co_await ws.next_layer().async_connect(ep, kTuple); ec) co_return;
        ws.next_layer().set_option(tcp::no_delay(true));
        if (auto [ec] = co_await ws.async_handshake("127.0.0.1", "/", kTuple); ec) co_return;
        ws.read_message_max(0);
        ws.text(true);
        std::string hello = "{\"jsonrpc\":\"2.0\",\"method\":\"system/handshake\"}";
        co_await ws.async_write(asio::buffer(hello), kTuple);
        beast::flat_buffer buffer;
        for (;;) {
          buffer.clear();
          auto [ec, n] = co_await ws.async_read(buffer, kTuple);
          if (ec) co_return;
          auto id = findId(beast::buffers_to_string(buffer.data()));
          std::string resp = fmt::format("{{\"jsonrpc\":\"2.0\",\"id\":{},\"result\":{}}}",
                                         id.value_or(0), result);
          if (auto [wec, wn] = co_await ws.async_write(asio::buffer(resp), kTuple); wec) co_return;
        }
      },
      asio::detached);
  ioc.run();
}

Figures measureReference(const std::string& method, const std::string& result, int warmup,
                         int total) {
  Driver driver;
  std::thread client([&] { referenceClient(driver.Port(), result); });
  Figures f = driver.Accept() ? driver.Run(method, warmup, total) : Figures{};
  driver.Close();
  client.join();
  return f;
}

Figures measureClient(const std::string& method, int warmup, int total) {
  const std::string tools = toolsListResult();
  Driver driver;
  orvel::relay::WsClient client(
      fmt::format("http://127.0.0.1:{}", driver.Port()), "bench", "", {"shell"}, "/w", "",
      orvel::Logger::Discard(),
      [&](const orvel::Context&, const orvel::jsonrpc::JsonRpcRequest& req)
          -> std::optional<orvel::jsonrpc::JsonRpcResponse> {
        if (req.method == "tools/list") return orvel::jsonrpc::ResultResponse(req, tools);
        return orvel::jsonrpc::ResultResponse(req, kHeartbeatResult);
      });
  orvel::Context ctx = orvel::Context::Background().WithCancel();
  std::thread run([&] { (void)client.Run(ctx); });
  Figures f = driver.Accept() ? driver.Run(method, warmup, total) : Figures{};
  driver.Close();  // first: the client's close handshake then ends at once
  ctx.Cancel();
  run.join();
  return f;
}

void print(const std::string& what, const Figures& f, const Figures* ref) {
  fmt::print("  {:<40} {:>7.0f} req/s  p50 {:>7.1f} us  p99 {:>7.1f} us  {:>6.0f} B/resp", what,
             f.rps, f.p50_us, f.p99_us, f.response_bytes);
  if (ref) fmt::print("  ratio {:.2f}", f.rps / ref->rps);
  fmt::print("\n");
}

void summarize(const std::string& who, const std::string& method, const Figures& f,
               const Figures& ref) {
  orvel::bench::AddFigure(fmt::format("relay link round trips, {}, {}", who, method),
                          fmt::format("{:.0f} req/s", f.rps),
                          fmt::format("{:.0f} req/s (bare Beast client)", ref.rps),
                          fmt::format("{:.2f}", f.rps / ref.rps), ">= 0.7");
}

// Resident memory of a process in KiB, from /proc.
long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The real daemon: `orvel connect --headless` with a throw-away home, configured through the
// environment to dial the driver.
void measureDaemon(const std::string& orvel, int warmup, int total, const Figures refs[2]) {
  char tmpl[] = "/tmp/relay-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return;
  const std::string home = tmpl;
  std::filesystem::create_directories(home + "/ws");
  Driver driver;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v = *e;
    if (!v.starts_with("HOME=") && !v.starts_with("ORVEL_")) env.emplace_back(v);
  }
  env.push_back("HOME=" + home);
  env.push_back("ORVEL_RELAY_URL=http://127.0.0.1:" + std::to_string(driver.Port()));
  env.push_back("ORVEL_REMOTE_ID=bench");
  env.push_back("ORVEL_SECRET=bench-secret");
  env.push_back("ORVEL_WORKSPACE=" + home + "/ws");
  env.push_back("ORVEL_HEALTH_PORT=0");
  env.push_back("ORVEL_BROWSER_PORT=0");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string a0 = orvel, a1 = "connect", a2 = "--headless";
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, orvel.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
    fmt::print("  daemon: cannot start {}\n", orvel);
    return;
  }
  if (driver.Accept()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long rss_start = rssKiB(pid);
    const Figures hb = driver.Run("system/heartbeat", warmup, total);
    const Figures tl = driver.Run("tools/list", warmup, total);
    print("orvel connect, system/heartbeat", hb, &refs[0]);
    print("orvel connect, tools/list", tl, &refs[1]);
    summarize("orvel connect", "system/heartbeat", hb, refs[0]);
    summarize("orvel connect", "tools/list", tl, refs[1]);
    const int done = 2 * (warmup + total);
    if (done < 100000) driver.Run("system/heartbeat", 0, 100000 - done);
    const long rss_end = rssKiB(pid);
    fmt::print(
        "  orvel connect resident memory: {} KiB after start-up, {} KiB after 100000 "
        "requests\n",
        rss_start, rss_end);
    orvel::bench::AddFigure("orvel connect: resident memory after start-up",
                            fmt::format("{:.1f} MB", rss_start / 1024.0), "-", "-", "<= 10 MB");
    orvel::bench::AddFigure("orvel connect: memory growth over 100000 requests",
                            fmt::format("{:+.1f} MB", (rss_end - rss_start) / 1024.0),
                            fmt::format("{:.1f} MB after start-up", rss_start / 1024.0), "-",
                            "within 1 MB");
  } else {
    fmt::print("  daemon: no connection\n");
  }
  driver.Close();
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::filesystem::remove_all(home);
}

}  // namespace

int main(int argc, char** argv) {
  int total = 30000;
  std::string orvel;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--requests=")) total = std::max(100, std::atoi(argv[i] + 11));
    if (a.starts_with("--daemon=")) orvel = std::string(a.substr(9));
  }
  const int warmup = std::max(1000, total / 10);
  fmt::print("relay round trips over loopback, {} in flight, {} requests each\n", kInFlight, total);
  struct Row {
    std::string method, result;
  };
  const Row rows[] = {{"system/heartbeat", kHeartbeatResult}, {"tools/list", toolsListResult()}};
  Figures refs[2];
  for (int i = 0; i < 2; ++i) {
    refs[i] = measureReference(rows[i].method, rows[i].result, warmup, total);
    Figures got = measureClient(rows[i].method, warmup, total);
    print("reference: bare Beast client, " + rows[i].method, refs[i], nullptr);
    print("WsClient in process, " + rows[i].method, got, &refs[i]);
    summarize("WsClient", rows[i].method, got, refs[i]);
  }
  if (!orvel.empty()) measureDaemon(orvel, warmup, total, refs);
  return 0;
}
