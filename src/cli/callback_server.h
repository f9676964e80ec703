// The loopback HTTP server that the service's sign-in page calls back with a new API key
// during a browser sign-in: one route, "/callback?state=S&key=K", on 127.0.0.1 at a port the
// system picks.
//
// Thread safety: the server runs its own I/O thread; WaitForKey and Close are called by the
// one command thread that owns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/result.h"

namespace orvel::cli {

// The Error kind WaitForKey reports when nobody called back in time.
inline constexpr std::string_view kCallbackTimeout = "callback timeout";

class CallbackServer {
 public:
  // Listens on 127.0.0.1 with a system-chosen port and starts serving. Callbacks must carry
  // exactly `state`.
  static Result<std::unique_ptr<CallbackServer>> Start(std::string state);
  ~CallbackServer();  // closes
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  std::uint16_t Port() const;

  // The first key a valid callback brought, once its answer has been written; the server's
  // own failure; or an error of kind kCallbackTimeout after `timeout`.
  Result<std::string> WaitForKey(std::chrono::milliseconds timeout);

  // Stops serving at once: open connections are dropped. Idempotent.
  void Close();

 private:
  struct Impl;
  explicit CallbackServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether a and b are equal, in a time that depends only on their lengths.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace orvel::cli
