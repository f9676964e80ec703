// A remote machine's side of the relay link, driven by a test over a real WebSocket.
#pragma once

#include <gtest/gtest.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.h"
#include "net_client.h"

namespace orvel::relayserver::testing {

namespace bj = boost::json;
using namespace std::chrono_literals;

inline bj::object parseObject(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? v->get_object() : bj::object();
}

class FakeRemote {
 public:
  static std::unique_ptr<FakeRemote> Connect(std::uint16_t port, const std::string& id,
                                             const std::string& secret) {
    auto peer =
        WsPeer::Connect(port, "/v1/remote/" + id + "/ws", {{"Authorization", "Bearer " + secret}});
    EXPECT_TRUE(peer) << peer.error().message();
    if (!peer) return nullptr;
    auto remote = std::make_unique<FakeRemote>();
    remote->peer = std::move(*peer);
    bj::object params{{"remoteId", id},
                      {"capabilities", bj::array{"files", "shell"}},
                      {"workspace", "/work/space"},
                      {"gitRemote", ""},
                      {"version", "0.1.0"}};
    remote->Notify("system/handshake", params);
    // The relay asks for the tool list once it has the handshake.
    auto ask = remote->NextRequest();
    EXPECT_EQ(ask.at("method"), "tools/list");
    remote->Reply(ask, R"({"tools":[{"name":"read_file","requiredCapability":"files"},)"
                       R"({"name":"execute_command","requiredCapability":"shell"}]})");
    return remote;
  }

  void Notify(std::string_view method, const bj::object& params) {
    bj::object n{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
    ASSERT_TRUE(peer->SendText(json::Write(n)));
  }
  // Generous: a sanitizer build on a loaded machine can take seconds to take a lease.
  bj::object NextRequest(std::chrono::milliseconds timeout = 30s) {
    auto m = peer->Read(timeout);
    EXPECT_TRUE(m) << m.error().message();
    return m ? parseObject(m->data) : bj::object();
  }
  void Reply(const bj::object& request, std::string_view raw_result) {
    std::string frame = R"({"jsonrpc":"2.0","id":)" + json::Write(request.at("id")) +
                        R"(,"result":)" + std::string(raw_result) + "}";
    ASSERT_TRUE(peer->SendText(frame));
  }
  void Fail(const bj::object& request, int code, std::string_view message) {
    bj::object e{{"code", code}, {"message", message}};
    bj::object r{{"jsonrpc", "2.0"}, {"id", request.at("id")}, {"error", e}};
    ASSERT_TRUE(peer->SendText(json::Write(r)));
  }

  std::unique_ptr<WsPeer> peer;
};

}  // namespace orvel::relayserver::testing
