#include "platform/socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>

namespace orvel::platform {
namespace {

// Winsock returns from a blocked accept only for a connection: Shutdown must still end it, and
// the listener must refuse to hand out anything after.
TEST(WindowsSocket, ShutdownEndsABlockedAccept) {
  auto listener = ListenLoopback(4);
  ASSERT_TRUE(listener) << listener.error().message();
  auto accepted = std::async(std::launch::async, [&] { return Accept(*listener); });
  ASSERT_EQ(accepted.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  listener->Shutdown();
  ASSERT_EQ(accepted.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(accepted.get());
}

TEST(WindowsSocket, DialsAndTalksOverLoopback) {
  auto listener = ListenLoopback(4);
  ASSERT_TRUE(listener);
  const std::uint16_t port = listener->LocalEndpoint()->port;
  std::uint16_t announced = 0;
  auto client = DialLoopback(port, [&](std::uint16_t local) { announced = local; });
  ASSERT_TRUE(client) << client.error().message();
  auto server = Accept(*listener);
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_EQ(server->peer.port, announced);
  EXPECT_TRUE(server->peer.loopback_v4);
  ASSERT_TRUE(client->WriteAll("ping"));
  client->ShutdownWrite();
  std::string got;
  char buf[16];
  for (;;) {
    auto n = server->socket.Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "ping");

  listener->Close();
  auto refused = DialTcp("127.0.0.1", port, std::chrono::seconds(5));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: " + ErrnoText(ECONNREFUSED));
}

}  // namespace
}  // namespace orvel::platform
