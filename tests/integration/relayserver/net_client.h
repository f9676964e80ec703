// Real HTTP and WebSocket clients for the relay tests, behind a plain blocking interface so
// that only net_client.cpp pulls in the network library.
// Thread safety: HttpCall is reentrant; one WsPeer is used from one test thread at a time
// (its own I/O runs on a private thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace orvel::relayserver::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;
  std::string body;
  Headers headers;
  std::string Header(std::string_view name) const;  // case-insensitive; empty when absent
};

Result<HttpReply> HttpCall(std::uint16_t port, std::string_view method, std::string_view target,
                           const Headers& headers = {}, std::string_view body = "");

// Writes the text as it is (a hand-made request) and reads one response.
Result<HttpReply> RawHttp(std::uint16_t port, std::string_view request);

struct WsMessage {
  bool binary = false;
  std::string data;
};

class WsPeer {
 public:
  // Opens a WebSocket. A refused upgrade fails with "status <code>: <body>". With reading
  // off, nothing is read (so pings go unanswered) until StartReading.
  static Result<std::unique_ptr<WsPeer>> Connect(std::uint16_t port, std::string_view target,
                                                 const Headers& headers = {}, bool reading = true);
  ~WsPeer();

  Status SendText(std::string_view data);
  Status SendBinary(std::string_view data);
  // Sends a ping and waits for its pong.
  Status Ping(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The next message; fails with "closed: <reason>" once the connection is gone, or "timeout".
  Result<WsMessage> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void StartReading();
  // A normal close handshake.
  void Close();

  struct Impl;

 private:
  explicit WsPeer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvel::relayserver::testing
