/*
 * Matches a packet's IPv4 destination once its lengths add up; the size test comes first because
 * the later reads need 20 bytes.
 */
#include "netstack/packet_filter.h"

#include <algorithm>

namespace lumaq::netstack {

namespace {
constexpr size_t kMinHeader = 20;  // an IPv4 header without options
constexpr size_t kDestOffset = 16;
constexpr uint8_t kVersion4 = 4;
}  // namespace

bool addressedTo(std::span<const uint8_t> packet, const std::array<uint8_t, 4>& addr) {
  if (packet.size() < kMinHeader) return false;
  if ((packet[0] >> 4) != kVersion4) return false;
  // Counted in 4-byte words: a first byte of 0x45 gives 20.
  size_t headerLen = size_t(packet[0] & 0x0f) * 4;
  size_t totalLen = size_t(packet[2]) << 8 | packet[3];
  // Bytes beyond totalLen are tolerated, a truncated packet is not.
  if (headerLen < kMinHeader || totalLen < headerLen || totalLen > packet.size()) return false;
  return std::equal(addr.begin(), addr.end(), packet.begin() + kDestOffset);
}

}  // namespace lumaq::netstack
