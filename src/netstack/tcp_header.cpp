/*
 * Parses IPv4 TCP headers in place and reads, writes and re-sums their big-endian fields. The word
 * helpers check no bounds; segmentOf establishes them for the headers.
 */
#include "netstack/tcp_header.h"

namespace lumaq::netstack::tcp {

namespace {
constexpr uint8_t kTcp = 6;
}

std::optional<Segment> segmentOf(std::span<uint8_t> packet) {
  // The size test comes first, so the bytes read after it exist.
  if (packet.size() < kMinIpHeader || (packet[0] >> 4) != 4 || packet[9] != kTcp) return std::nullopt;
  const size_t ipLen = size_t(packet[0] & 0x0f) * 4;
  if (ipLen < kMinIpHeader || packet.size() < ipLen + kMinHeader) return std::nullopt;
  std::span<uint8_t> tcp = packet.subspan(ipLen);
  const size_t tcpLen = size_t(tcp[12] >> 4) * 4;
  if (tcpLen < kMinHeader || tcp.size() < tcpLen) return std::nullopt;
  return Segment{packet, ipLen, tcp, tcpLen};
}

uint16_t word(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint32_t word32(const uint8_t* p) { return uint32_t{word(p)} << 16 | word(p + 2); }

void putWord(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void putWord32(uint8_t* p, uint32_t v) {
  putWord(p, static_cast<uint16_t>(v >> 16));
  putWord(p + 2, static_cast<uint16_t>(v));
}

void mendChecksum(uint8_t* sum, uint16_t before, uint16_t after) {
  uint32_t s = uint32_t(uint16_t(~word(sum))) + uint16_t(~before) + after;
  // The first fold can carry again, hence the second: 0x1ffff folds to 0x10000, then to 1.
  s = (s & 0xffff) + (s >> 16);
  s = (s & 0xffff) + (s >> 16);
  putWord(sum, static_cast<uint16_t>(~s));
}

}  // namespace lumaq::netstack::tcp
