// The message bus that joins relay nodes: subjects, publish and subscribe, nothing more.
//
// The one engine is NATS (bus_nats.cpp); its header stays there. Handlers run on the bus's own
// threads, one subscription's messages in the order they were published.
// Thread safety: all methods may be called from any thread, handlers included.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/logger.h"
#include "core/result.h"

namespace orvel::relayserver {

struct BusMessage {
  std::string subject;
  std::string data;
  std::string reply;  // where an answer goes; empty for none
  // The bus's own answer to a request that no subscriber took: nobody holds the subject.
  bool no_responders = false;
};

class Bus {
 public:
  using Handler = std::function<void(BusMessage)>;

  // Connects to nats://HOST:PORT (several URLs separated by commas), reconnecting by itself
  // after an outage; on_state hears each loss (false) and return (true) of the connection.
  static Result<std::unique_ptr<Bus>> ConnectNats(const std::string& url,
                                                  std::shared_ptr<Logger> log,
                                                  std::function<void(bool)> on_state);
  // url as it may be logged: a password in it is replaced by "***".
  static std::string Redacted(std::string_view url);

  virtual ~Bus() = default;
  virtual bool Connected() const = 0;
  // Fails at once while the connection is down, rather than buffering.
  virtual Status Publish(const std::string& subject, std::string_view data,
                         const std::string& reply = {}) = 0;
  // Returns an id for Unsubscribe; subject may end in the wildcard "*" or ">".
  virtual Result<std::uint64_t> Subscribe(const std::string& subject, Handler handler) = 0;
  virtual void Unsubscribe(std::uint64_t id) = 0;
};

// Whether text can be one token of a subject (ids of remotes and sessions are).
bool BusToken(std::string_view text);

}  // namespace orvel::relayserver
