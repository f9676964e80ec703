#include "platform/poller.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/socket.h"

namespace orvel::platform {
namespace {

using namespace std::chrono_literals;

// The one key a wait reported; 0 when it failed or reported none or several.
std::uint64_t onlyKey(const Result<std::vector<std::uint64_t>>& keys) {
  return keys && keys->size() == 1 ? keys->front() : 0;
}

TEST(Poller, ReportsEachArmedDescriptorOnceUntilArmedAgain) {
  auto poller = Poller::Create();
  ASSERT_TRUE(poller.has_value()) << poller.error().message();
  auto listener = ListenLoopback(4);
  ASSERT_TRUE(listener.has_value());
  auto client = DialLoopback(listener->LocalEndpoint()->port, nullptr);
  ASSERT_TRUE(client.has_value());
  auto server = Accept(*listener);
  ASSERT_TRUE(server.has_value());

  ASSERT_TRUE((*poller)->Arm(server->socket.Fd(), 7));
  auto nothing = (*poller)->Wait(20ms);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->empty());

  ASSERT_TRUE(client->WriteAll("x"));
  EXPECT_EQ(onlyKey((*poller)->Wait(5s)), 7u);
  // Still readable, but reported once: a second reader never starts on the same data.
  EXPECT_TRUE((*poller)->Wait(20ms).value().empty());
  ASSERT_TRUE((*poller)->Arm(server->socket.Fd(), 8));
  EXPECT_EQ(onlyKey((*poller)->Wait(5s)), 8u);

  // The end of the stream counts as readable.
  char c;
  ASSERT_EQ(server->socket.Read(&c, 1).value(), 1u);
  client->Close();
  ASSERT_TRUE((*poller)->Arm(server->socket.Fd(), 9));
  EXPECT_EQ(onlyKey((*poller)->Wait(5s)), 9u);

  (*poller)->Remove(server->socket.Fd());
  EXPECT_FALSE((*poller)->Arm(-1, 1).has_value());
}

TEST(Poller, WakeEndsAWait) {
  auto poller = Poller::Create();
  ASSERT_TRUE(poller.has_value());
  // Keys reported, -1 for a failed wait.
  auto waiting = std::async(std::launch::async, [&] {
    auto keys = (*poller)->Wait(-1ms);
    return keys ? static_cast<long>(keys->size()) : -1L;
  });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  (*poller)->Wake();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), 0);
}

}  // namespace
}  // namespace orvel::platform
