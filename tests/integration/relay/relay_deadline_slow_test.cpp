// The read deadline with the production timings: a relay that goes silent (no data, no pongs)
// is dropped after 70 s. Takes about 70 s, so it runs only in the optimised build.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "core/json.h"
#include "platform/log_file.h"
#include "relay/client.h"
#include "tests/fakes/fake_relay.h"

namespace orvel::relay {
namespace {

TEST(WSClientSlow, DefaultReadDeadlineIsSeventySeconds) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "runs once, in the optimised build";
#endif
  auto relay = fakes::FakeRelay::Start();
  ASSERT_TRUE(relay) << relay.error().message();
  char path[] = "/tmp/relay-slow-log-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  {
    WsClient client((*relay)->BaseUrl(), "remote-1", "secret-1", {}, "/w", "",
                    platform::DescriptorLogger({fd}),
                    [](const Context&, const jsonrpc::JsonRpcRequest&) {
                      return std::optional<jsonrpc::JsonRpcResponse>();
                    });
    Context ctx = Context::Background().WithCancel();
    std::thread run([&] { (void)client.Run(ctx); });
    ASSERT_TRUE((*relay)->AwaitNotification("system/handshake"));
    (*relay)->GoSilent();
    ASSERT_TRUE((*relay)->WaitForConnections(2, std::chrono::seconds(100)));
    ctx.Cancel();
    run.join();
  }
  std::ifstream in(path);
  std::string error;
  for (std::string line; std::getline(in, line);) {
    auto v = json::Parse(line);
    if (v && v->is_object() && v->as_object().at("msg").as_string() == "websocket disconnected") {
      error = std::string(v->as_object().at("error").as_string());
      break;
    }
  }
  ::close(fd);
  std::remove(path);
  EXPECT_EQ(error, "read message: no traffic from relay within 1m10s");
}

}  // namespace
}  // namespace orvel::relay
