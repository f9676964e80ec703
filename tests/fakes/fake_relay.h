// FakeRelay: the relay's side of the daemon's WebSocket link, in the test process.
//
// It listens on 127.0.0.1 (port 0, so the kernel picks one), accepts upgrades on
// "/v1/remote/<remote_id>/ws" with "Authorization: Bearer <secret>", records every frame the
// client sends, and lets a test send requests, await responses and notifications, and inject
// faults: drop the connection, go silent, refuse the next upgrades. Optionally serves wss.
// Thread safety: every method may be called from any thread; the server runs on its own thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "jsonrpc/jsonrpc.h"

namespace orvel::fakes {

using namespace std::chrono_literals;

// A certificate with its private key, both PEM.
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed certificate (its own CA) valid for the given DNS names and IP addresses.
Result<TlsIdentity> MakeSelfSignedCert(const std::vector<std::string>& dns_names,
                                       const std::vector<std::string>& ip_addresses);

class FakeRelay {
 public:
  struct Options {
    std::string remote_id = "remote-1";
    // Upgrades must carry "Authorization: Bearer <secret>". Empty: any Authorization header,
    // or none, is accepted (the header is still recorded).
    std::string secret = "secret-1";
    // When set, the listener speaks TLS with this identity (BaseUrl() is then https://).
    std::optional<TlsIdentity> tls;
  };

  enum class FrameKind { kText, kBinary, kPing, kPong, kClose };

  // One frame received from the client. connection counts accepted connections from 1.
  struct Frame {
    int connection = 0;
    FrameKind kind = FrameKind::kText;
    std::string data;  // payload; for kClose the close code as decimal text
  };

  // One upgrade attempt, accepted or refused.
  struct Upgrade {
    std::string target;                        // request target, e.g. "/v1/remote/r/ws"
    std::optional<std::string> authorization;  // the header's value, if present
    int status = 0;                            // 101 when accepted, else the refusal status
  };

  static Result<std::unique_ptr<FakeRelay>> Start(Options options);
  static Result<std::unique_ptr<FakeRelay>> Start() { return Start(Options{}); }
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  int Port() const;
  // "http://127.0.0.1:<port>" (or https:// with TLS): the relay base URL a client is given.
  std::string BaseUrl() const;

  // Accepted WebSocket connections so far.
  int Connections() const;
  bool WaitForConnections(int n, std::chrono::milliseconds timeout = 5s) const;
  // Whether the given connection (1-based) is still open on the relay's side.
  bool IsOpen(int connection) const;
  // Waits until the given connection has been closed (by either side).
  bool WaitForClosed(int connection, std::chrono::milliseconds timeout = 5s) const;

  std::vector<Upgrade> Upgrades() const;
  // Every frame received so far, in arrival order.
  std::vector<Frame> Frames() const;

  // Sends a raw text frame on the newest open connection.
  Status SendText(std::string frame);
  Status SendPing(std::string payload = {});
  // Sends a close frame with the given code and reason on the newest open connection.
  Status SendClose(int code = 1000, std::string reason = {});

  // Sends a request with a fresh numeric id on the newest open connection; returns the id as
  // raw JSON (e.g. "7"). params is raw JSON, empty for none.
  Result<std::string> SendRequest(std::string_view method, std::string_view params = {});
  // Waits for the response with the given raw id (from any connection).
  Result<jsonrpc::JsonRpcResponse> AwaitResponse(std::string_view id,
                                                 std::chrono::milliseconds timeout = 5s);
  // SendRequest followed by AwaitResponse.
  Result<jsonrpc::JsonRpcResponse> Call(std::string_view method, std::string_view params = {},
                                        std::chrono::milliseconds timeout = 5s);
  // All responses received so far, in arrival order, with their connection number.
  std::vector<std::pair<int, jsonrpc::JsonRpcResponse>> Responses() const;

  // Waits for the next notification (a message with a method and no id) with this method
  // that no earlier AwaitNotification call has returned.
  Result<jsonrpc::JsonRpcRequest> AwaitNotification(std::string_view method,
                                                    std::chrono::milliseconds timeout = 5s);
  // Every notification with this method received so far (does not consume).
  std::vector<jsonrpc::JsonRpcRequest> Notifications(std::string_view method) const;

  // Closes the newest open connection's socket at once (no close frame).
  void Drop();
  // The newest open connection stops reading: no frames are processed and pings are not
  // answered, but the socket stays open until Drop() or the relay stops.
  void GoSilent();
  // Refuses the next n upgrade attempts with the given HTTP status.
  void RefuseNext(int n, int status = 503);

 private:
  struct Impl;
  explicit FakeRelay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvel::fakes
