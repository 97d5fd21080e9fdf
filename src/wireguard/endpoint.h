#pragma once
// A UDP endpoint: an IPv4 or IPv6 address and a port, as a small value.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net.h"

namespace lumaq::wg {

struct Endpoint {
  bool v6 = false;
  std::array<uint8_t, 16> addr{};  // 4 significant bytes for IPv4
  uint16_t port = 0;
  uint32_t scope = 0;  // IPv6 scope id

  static Endpoint ipv4(std::array<uint8_t, 4> a, uint16_t port);
  // "a.b.c.d:port" or "[addr]:port" (a numeric scope allowed); nullopt otherwise.
  static std::optional<Endpoint> parse(std::string_view text);
  static std::optional<Endpoint> fromSockaddr(const sockaddr_storage& sa);
  // The socket address; returns its length.
  socklen_t toSockaddr(sockaddr_storage& sa) const;
  std::string str() const;
  // The bytes a cookie is bound to: the address, then the port.
  std::array<uint8_t, 18> cookieBytes() const;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

}  // namespace lumaq::wg
