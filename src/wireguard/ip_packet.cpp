/*
 * Finds an IP packet's length and addresses, checking the fixed header size before reading its
 * fields; the returned pointers refer to the caller's buffer.
 */
#include "wireguard/ip_packet.h"

namespace lumaq::wg {

namespace {
constexpr size_t kIpv4HeaderMin = 20;
constexpr size_t kIpv6Header = 40;
}  // namespace

std::optional<IpPacketInfo> parseIpPacket(std::span<const uint8_t> p) {
  if (p.empty()) return std::nullopt;
  IpPacketInfo info;
  switch (p[0] >> 4) {
    case 4:
      if (p.size() < kIpv4HeaderMin) return std::nullopt;
      info.length = size_t{p[2]} << 8 | p[3];
      if (info.length < kIpv4HeaderMin) return std::nullopt;
      info.source = p.data() + 12;
      info.destination = p.data() + 16;
      break;
    case 6:
      if (p.size() < kIpv6Header) return std::nullopt;
      info.v6 = true;
      // IPv6 counts only the payload, unlike IPv4's total length: a field of 64 means 104 bytes
      // here.
      info.length = kIpv6Header + (size_t{p[4]} << 8 | p[5]);
      info.source = p.data() + 8;
      info.destination = p.data() + 24;
      break;
    default:
      return std::nullopt;
  }
  if (info.length > p.size()) return std::nullopt;
  return info;
}

}  // namespace lumaq::wg
