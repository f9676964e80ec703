#include "platform/socket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/wakeup.h"

namespace orvel::platform {
namespace {

using namespace std::chrono_literals;

Socket mustListen(int backlog = 16) {
  auto l = ListenLoopback(backlog);
  EXPECT_TRUE(l.has_value()) << l.error().message();
  return l ? std::move(*l) : Socket();
}

std::uint16_t portOf(const Socket& s) {
  auto e = s.LocalEndpoint();
  EXPECT_TRUE(e.has_value());
  return e ? e->port : 0;
}

TEST(Socket, DialLoopbackNamesItsSourcePortBeforeConnecting) {
  Socket listener = mustListen();
  const std::uint16_t port = portOf(listener);
  std::uint16_t announced = 0;
  auto dialed = DialLoopback(port, [&](std::uint16_t p) {
    announced = p;
    // The connection must not exist yet when the server is told about it.
    pollfd pending{listener.Fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&pending, 1, 0), 0);
  });
  ASSERT_TRUE(dialed.has_value()) << dialed.error().message();
  auto accepted = Accept(listener);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  EXPECT_NE(announced, 0);
  EXPECT_EQ(accepted->peer.port, announced);
  EXPECT_TRUE(accepted->peer.loopback_v4);
  EXPECT_EQ(accepted->peer.ToString(), "127.0.0.1:" + std::to_string(announced));

  ASSERT_TRUE(dialed->WriteAll("hello"));
  dialed->ShutdownWrite();
  std::string got;
  char buf[16];
  for (;;) {
    auto n = accepted->socket.Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "hello");
}

TEST(Socket, DialErrorsNameTheAddressAndTheCall) {
  std::uint16_t port;
  {
    Socket gone = mustListen();
    port = portOf(gone);
  }
  auto loop = DialLoopback(port, nullptr);
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().message(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");

  auto tcp = DialTcp("127.0.0.1", port, 2s);
  ASSERT_FALSE(tcp.has_value());
  EXPECT_EQ(tcp.error().message(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");

  auto lookup = DialTcp("no-such-host.invalid", 80, 2s);
  ASSERT_FALSE(lookup.has_value());
  EXPECT_EQ(lookup.error().message().rfind(
                "dial tcp no-such-host.invalid:80: lookup no-such-host.invalid: ", 0),
            0u)
      << lookup.error().message();
}

// A listener whose accept queue is full drops new connection attempts, so their connect
// stays in progress until the client's next SYN finds room.
struct FullListener {
  FullListener() : listener(mustListen(0)), port(portOf(listener)) {
    auto first = DialLoopback(port, nullptr);
    EXPECT_TRUE(first.has_value());
    if (first) queued = std::move(*first);
  }
  Socket listener;
  std::uint16_t port;
  Socket queued;  // fills the queue until accepted
};

TEST(Socket, DialTcpGivesUpAtItsTimeLimit) {
  FullListener full;
  auto dialed = DialTcp("127.0.0.1", full.port, 300ms);
  ASSERT_FALSE(dialed.has_value());
  EXPECT_EQ(dialed.error().message(),
            "dial tcp 127.0.0.1:" + std::to_string(full.port) + ": connect: connection timed out");
}

std::atomic<int> interruptions{0};
// Stays in the handler long enough for the connection to be established meanwhile.
void slowInterruption(int) {
  interruptions++;
  timespec nap{2, 0};
  ::nanosleep(&nap, nullptr);
}

TEST(Socket, ConnectInterruptedBySignalStillCompletes) {
  // Without SA_RESTART a signal makes the blocking connect return EINTR while the kernel goes
  // on connecting; the handshake completes while the handler runs. Giving up on EINTR loses a
  // good connection, and calling connect again is not portable (POSIX: EALREADY).
  struct sigaction action {};
  struct sigaction old {};
  action.sa_handler = slowInterruption;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);
  interruptions = 0;

  FullListener full;
  std::promise<pthread_t> dialing;
  auto result = std::async(std::launch::async, [&] {
    return DialLoopback(full.port, [&](std::uint16_t) { dialing.set_value(::pthread_self()); });
  });
  const pthread_t dialer = dialing.get_future().get();
  std::this_thread::sleep_for(300ms);  // the first SYN has been dropped by now
  ASSERT_EQ(::pthread_kill(dialer, SIGUSR1), 0);
  std::this_thread::sleep_for(100ms);
  // Make room: the retransmitted SYN is accepted.
  auto first = Accept(full.listener);
  ASSERT_TRUE(first.has_value());

  auto dialed = result.get();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(interruptions.load(), 1);
  ASSERT_TRUE(dialed.has_value()) << dialed.error().message();
  auto second = Accept(full.listener);
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(dialed->WriteAll("x"));
  char c = 0;
  auto n = second->socket.Read(&c, 1);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(c, 'x');
}

TEST(Socket, ShutdownEndsABlockedAccept) {
  Socket listener = mustListen();
  auto accepting = std::async(std::launch::async, [&] { return Accept(listener); });
  EXPECT_EQ(accepting.wait_for(100ms), std::future_status::timeout);
  listener.Shutdown();
  ASSERT_EQ(accepting.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(accepting.get().has_value());
}

TEST(Wakeup, ReadableFromSignalUntilClear) {
  auto wake = Wakeup::Create();
  ASSERT_TRUE(wake.has_value()) << wake.error().message();
  auto readable = [&] {
    pollfd p{(*wake)->Fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  };
  EXPECT_FALSE(readable());
  (*wake)->Signal();
  (*wake)->Signal();
  EXPECT_TRUE(readable());
  (*wake)->Clear();
  EXPECT_FALSE(readable());
}

}  // namespace
}  // namespace orvel::platform
