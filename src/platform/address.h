#pragma once
// Socket addresses that both sides build the same way.
#include <cstdint>
#include <utility>

#include "platform/net.h"

namespace lumaq::platform {

// The wildcard address of the family (AF_INET or AF_INET6) on the port, and its length.
std::pair<sockaddr_storage, socklen_t> anyAddress(int family, uint16_t port);

// The port of an IPv4 or IPv6 address.
uint16_t portOf(const sockaddr_storage& address);

}  // namespace lumaq::platform
