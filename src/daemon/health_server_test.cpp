#include "daemon/health_server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/io_threads.h"

namespace orvel::daemon {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

int dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The server's end of the client connection `client_fd`, found among this process's
// descriptors by its peer address; -1 when there is none.
int serverEndOf(int client_fd) {
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  if (::getsockname(client_fd, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return -1;
  for (int fd = 0; fd < 4096; ++fd) {
    if (fd == client_fd) continue;
    sockaddr_in peer{};
    len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
        peer.sin_family == AF_INET && peer.sin_port == mine.sin_port &&
        peer.sin_addr.s_addr == mine.sin_addr.s_addr) {
      return fd;
    }
  }
  return -1;
}

// Waits until the server's unsent answers to `client_fd` stop growing: its write is stuck
// behind a client that does not read. A slow build (sanitizers) takes seconds to get there,
// and the server may not even have accepted the connection yet.
void waitForStuckWrite(int client_fd) {
  int server_fd = -1;
  int last = -1;
  int steady = 0;
  for (int i = 0; i < 600 && steady < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (server_fd < 0) server_fd = serverEndOf(client_fd);
    if (server_fd < 0) continue;
    int queued = 0;
    ASSERT_EQ(::ioctl(server_fd, SIOCOUTQ, &queued), 0);
    steady = (queued > 0 && queued == last) ? steady + 1 : 0;
    last = queued;
  }
  ASSERT_EQ(steady, 5) << "the server's answers never backed up";
}

// Waits until the server holds its end of client_fd.
bool waitForServerEnd(int client_fd) {
  for (int i = 0; i < 200; ++i) {
    if (serverEndOf(client_fd) >= 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// One request on its own connection; the whole raw answer.
std::string request(int port, const std::string& method, const std::string& target,
                    const std::string& body = "") {
  const int fd = dial(port);
  if (fd < 0) return "dial failed";
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  (void)!::write(fd, req.data(), req.size());
  std::string out = readAll(fd);
  ::close(fd);
  return out;
}

using fakes::IoThreads;

TEST(HealthServer, AnswersHealthForAnyMethodAndNotFoundElsewhere) {
  IoThreads io;
  HealthServer server("127.0.0.1:0", io.io());
  ASSERT_TRUE(server.Start().has_value());
  ASSERT_GT(server.Port(), 0);

  for (const std::string method : {"GET", "POST", "DELETE"}) {
    const std::string res =
        request(server.Port(), method, "/health?probe=1", method == "POST" ? "{}" : "");
    EXPECT_THAT(res, StartsWith("HTTP/1.1 200 OK\r\n")) << method;
    EXPECT_THAT(res, HasSubstr("Content-Type: application/json\r\n"));
    EXPECT_THAT(res, HasSubstr("Content-Length: 16\r\n"));
    EXPECT_EQ(res.substr(res.find("\r\n\r\n") + 4), "{\"status\":\"ok\"}\n");
  }
  const std::string head = request(server.Port(), "HEAD", "/health");
  EXPECT_THAT(head, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");

  for (const std::string target : {"/", "/health/", "/healthz", "/x/health"}) {
    const std::string res = request(server.Port(), "GET", target);
    EXPECT_THAT(res, StartsWith("HTTP/1.1 404 Not Found\r\n")) << target;
    EXPECT_EQ(res.substr(res.find("\r\n\r\n") + 4), "404 page not found\n");
  }
  EXPECT_TRUE(server.Shutdown(std::chrono::seconds(5)).has_value());
  const int after = dial(server.Port());
  EXPECT_EQ(after, -1);
  if (after >= 0) ::close(after);
}

TEST(HealthServer, ShutdownClosesIdleKeepAliveConnections) {
  IoThreads io;
  HealthServer server("127.0.0.1:0", io.io());
  ASSERT_TRUE(server.Start().has_value());
  const int fd = dial(server.Port());
  ASSERT_GE(fd, 0);
  const std::string req = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  char buf[512];
  ASSERT_GT(::read(fd, buf, sizeof buf), 0);  // the answer; the connection stays open

  EXPECT_TRUE(server.Shutdown(std::chrono::seconds(5)).has_value());
  EXPECT_EQ(readAll(fd), "");  // closed by the server
  ::close(fd);
}

// A connection whose answers are not read keeps the server's write pending: after the grace
// time it is closed, and Shutdown returns while the shared io_context keeps running.
TEST(HealthServer, ShutdownForcesBusyConnectionsAfterTheLimit) {
  IoThreads io;
  HealthServer server("127.0.0.1:0", io.io());
  ASSERT_TRUE(server.Start().has_value());
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server.Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Pipelined requests, never reading an answer; the writer stops when the server hangs up.
  std::thread writer([fd] {
    std::string batch;
    for (int i = 0; i < 1000; ++i) batch += "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int i = 0; i < 1000; ++i) {
      if (::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL) < 0) return;
    }
  });
  waitForStuckWrite(fd);
  auto st = server.Shutdown(std::chrono::milliseconds(100));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  ::shutdown(fd, SHUT_RDWR);
  writer.join();
  ::close(fd);
}

// True when the server closes fd within the limit (the read sees the end of the stream).
bool closedByServer(int fd, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[512];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return true;  // answers before the end are skipped
  }
  return false;
}

// Connections that keep quiet cannot hold the server's descriptors: whatever they have sent,
// the server closes them once they have been quiet for the idle time.
TEST(HealthServer, ClosesQuietConnections) {
  IoThreads io;
  HealthServer server("127.0.0.1:0", io.io(), {.idle_timeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(server.Start().has_value());
  const std::string cases[] = {
      "",                                         // nothing at all
      "GET /health HTTP/1.1\r\nHost: x\r\n",      // a request that never ends
      "GET /health HTTP/1.1\r\nHost: x\r\n\r\n",  // kept alive after its answer
  };
  for (const std::string& sent : cases) {
    SCOPED_TRACE(sent);
    const int fd = dial(server.Port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    EXPECT_TRUE(closedByServer(fd));
    ::close(fd);
  }
  EXPECT_TRUE(server.Shutdown(std::chrono::seconds(5)).has_value());
}

// Idle connections beyond the bound displace the one that has waited longest, so a probe is
// always answered and the server never holds more than the bound.
TEST(HealthServer, NewConnectionDisplacesTheLongestWaitingBeyondTheBound) {
  IoThreads io;
  constexpr int kMax = 4;
  HealthServer server("127.0.0.1:0", io.io(), {.max_connections = kMax});
  ASSERT_TRUE(server.Start().has_value());
  std::vector<int> idle;
  for (int i = 0; i < kMax; ++i) {
    idle.push_back(dial(server.Port()));
    ASSERT_GE(idle.back(), 0);
    // Served in order: the next one is accepted after this one is.
    ASSERT_TRUE(waitForServerEnd(idle.back()));
  }
  EXPECT_THAT(request(server.Port(), "GET", "/health"), StartsWith("HTTP/1.1 200 OK"));
  EXPECT_TRUE(closedByServer(idle[0]));
  for (int i = 1; i < kMax; ++i) {
    pollfd p{idle[i], POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << i;  // still open and quiet
  }
  for (int fd : idle) ::close(fd);
  EXPECT_TRUE(server.Shutdown(std::chrono::seconds(5)).has_value());
}

TEST(HealthServer, TakenPortFailsToStart) {
  IoThreads io;
  HealthServer first("127.0.0.1:0", io.io());
  ASSERT_TRUE(first.Start().has_value());
  const std::string addr = ":" + std::to_string(first.Port());
  HealthServer second(addr, io.io());
  auto st = second.Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "listen tcp " + addr + ": bind: address already in use");
  EXPECT_TRUE(second.Shutdown(std::chrono::seconds(1)).has_value());
  // The first server is unaffected.
  EXPECT_THAT(request(first.Port(), "GET", "/health"), StartsWith("HTTP/1.1 200 OK"));

  HealthServer bad("nonsense", io.io());
  EXPECT_FALSE(bad.Start().has_value());
}

}  // namespace
}  // namespace orvel::daemon
