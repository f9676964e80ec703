// The tool "health_check": one GET of a public http(s) address, answered with the status, the
// time to the response head, the header fields and the first 512 bytes of the body.
//
// Addresses on this machine, on private networks and of cloud metadata services are refused:
// by name and literal before anything is sent, and again for the address every connection is
// about to use (redirect hops included, and host names that resolve to such an address).
// Redirects are followed here, hop by hop, each hop validated like the first URL.
// Thread safety: Execute may run on many tasks at once; calls share nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "platform/socket.h"
#include "tools/registry.h"

namespace orvel::tools {

inline constexpr std::chrono::seconds kDefaultHealthCheckTimeout{30};
inline constexpr std::chrono::seconds kMaxHealthCheckTimeout{120};
inline constexpr std::size_t kHealthCheckPreviewBytes = 512;
inline constexpr int kMaxHealthCheckRedirects = 10;

// The time limit for a requested "timeout" in seconds: 0 or less gives the default, larger
// values are lowered to the maximum.
std::chrono::seconds HealthCheckTimeout(std::int64_t requested_seconds);

// "localhost", "metadata.google.internal" (any case) and literal addresses in a blocked range.
bool IsBlockedHost(std::string_view host);
// The blocked ranges: 0.0.0.0/8, 127.0.0.0/8, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16,
// 169.254.0.0/16, ::/128, ::1/128, fc00::/7, fe80::/10; an IPv4-mapped IPv6 address counts as
// its IPv4 address. 0.0.0.0 and :: reach this machine itself when connected to.
bool IsBlockedAddress(const platform::PeerAddress& address);

// Fails with "invalid url: %w", "only http and https URLs are allowed", "url must have a host"
// or "requests to private/internal addresses are not allowed".
Status ValidateUrl(std::string_view url);

class HealthCheckExecutor : public ToolExecutor {
 public:
  // Arguments {"url", "timeout" (seconds)}; any status code is a normal result.
  Result<std::string> Execute(const Context& ctx, std::string_view raw_args) override;
  std::string Name() const override { return "health_check"; }
  std::string RequiredCapability() const override { return ""; }
};

}  // namespace orvel::tools
