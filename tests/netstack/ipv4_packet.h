#pragma once
// The packets the stack's filters are tested with: an IPv4 header of 20 bytes (no options; the header
// checksum is left zero, the filters do not read it) before the payload.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace lumaq::netstack {

inline constexpr size_t kIpHeader = 20;

inline std::vector<uint8_t> ipv4Packet(std::array<uint8_t, 4> from, std::array<uint8_t, 4> to, uint8_t protocol,
                                       std::span<const uint8_t> payload) {
  const size_t total = kIpHeader + payload.size();
  std::vector<uint8_t> p(total);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[9] = protocol;
  std::copy(from.begin(), from.end(), p.begin() + 12);
  std::copy(to.begin(), to.end(), p.begin() + 16);
  std::copy(payload.begin(), payload.end(), p.begin() + kIpHeader);
  return p;
}

}  // namespace lumaq::netstack
