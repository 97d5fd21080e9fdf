#pragma once
// Which inbound packets an interface hands to the stack. Only IPv4 packets addressed to the interface's own
// address get in: the stack would otherwise forward foreign packets between interfaces or answer for another
// interface's address.
#include <array>
#include <cstdint>
#include <span>

namespace lumaq::netstack {

// True when the packet has a plausible IPv4 header whose destination is `addr` (bytes in network order).
bool addressedTo(std::span<const uint8_t> packet, const std::array<uint8_t, 4>& addr);

}  // namespace lumaq::netstack
