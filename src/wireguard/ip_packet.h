#pragma once
// The little of an inner IP packet's header the engine reads: its version,
// true length (the rest is padding) and addresses.
#include <cstdint>
#include <optional>
#include <span>

namespace lumaq::wg {

struct IpPacketInfo {
  bool v6 = false;
  size_t length = 0;
  const uint8_t* source = nullptr;       // 4 or 16 bytes
  const uint8_t* destination = nullptr;  // 4 or 16 bytes
};

// nullopt when the bytes do not start with an IPv4 or IPv6 header whose
// length fits in them.
std::optional<IpPacketInfo> parseIpPacket(std::span<const uint8_t> packet);

}  // namespace lumaq::wg
