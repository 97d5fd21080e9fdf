/*
 * Builds and reads addresses by viewing one sockaddr_storage, large and aligned enough for either
 * family, as the IPv4 or the IPv6 structure.
 */
#include "platform/address.h"

namespace lumaq::platform {

std::pair<sockaddr_storage, socklen_t> anyAddress(int family, uint16_t port) {
  sockaddr_storage sa{};
  if (family == AF_INET) {
    auto& s4 = reinterpret_cast<sockaddr_in&>(sa);
    s4.sin_family = AF_INET;
    s4.sin_port = htons(port);
    s4.sin_addr.s_addr = htonl(INADDR_ANY);
    return {sa, static_cast<socklen_t>(sizeof s4)};
  }
  // Every family other than AF_INET is built as IPv6, and portOf makes the same choice when
  // reading.
  auto& s6 = reinterpret_cast<sockaddr_in6&>(sa);
  s6.sin6_family = AF_INET6;
  s6.sin6_port = htons(port);
  s6.sin6_addr = in6addr_any;
  return {sa, static_cast<socklen_t>(sizeof s6)};
}

uint16_t portOf(const sockaddr_storage& address) {
  return ntohs(address.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(address).sin_port
                                            : reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
}

}  // namespace lumaq::platform
