// Socket address conversions shared by the socket.cpp of each system, which includes this once,
// after its own socket headers (it includes none itself: they differ between systems).
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include "platform/socket.h"

namespace orvel::platform {
namespace {

Endpoint endpointOf(const sockaddr_storage& addr) {
  Endpoint e;
  char ip[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    inet_ntop(AF_INET, &in.sin_addr, ip, sizeof ip);
    e.port = ntohs(in.sin_port);
    e.loopback_v4 = in.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  } else if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    inet_ntop(AF_INET6, &in6.sin6_addr, ip, sizeof ip);
    e.port = ntohs(in6.sin6_port);
  }
  e.ip = ip;
  return e;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

}  // namespace

std::string PeerAddress::ToString() const {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text);
  return ipv6 ? "[" + std::string(text) + "]:" + std::to_string(port)
              : std::string(text) + ":" + std::to_string(port);
}

Result<PeerAddress> PeerAddressOf(const void* address) {
  decltype(sockaddr::sa_family) family = 0;
  std::memcpy(&family, static_cast<const char*>(address) + offsetof(struct sockaddr, sa_family),
              sizeof family);
  PeerAddress peer;
  if (family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    std::memcpy(peer.bytes.data(), &in.sin_addr, 4);
    peer.port = ntohs(in.sin_port);
    return peer;
  }
  if (family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    peer.ipv6 = true;
    std::memcpy(peer.bytes.data(), &in6.sin6_addr, 16);
    peer.port = ntohs(in6.sin6_port);
    return peer;
  }
  return Fail(Error("unsupported address family " + std::to_string(family)));
}

}  // namespace orvel::platform
