#pragma once
// TCP segments for the tests of the interface's header rewriting, and the checks of their checksums.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "ipv4_packet.h"

namespace lumaq::netstack::test {

inline constexpr uint8_t kSyn = 0x02;
inline constexpr uint8_t kAck = 0x10;
inline constexpr uint8_t kFin = 0x01;

inline uint32_t sumWords(const std::vector<uint8_t>& p, size_t from, size_t to) {
  uint32_t s = 0;
  for (size_t i = from; i + 1 < to; i += 2) s += uint32_t(p[i] << 8 | p[i + 1]);
  if ((to - from) % 2) s += uint32_t(p[to - 1] << 8);
  return s;
}

inline uint16_t fold(uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}

// One's complement sum of the TCP segment with its pseudo-header; 0xffff when the checksum is right.
inline uint16_t tcpSum(const std::vector<uint8_t>& p) {
  return fold(sumWords(p, 12, kIpHeader) + 6 + uint32_t(p.size() - kIpHeader) + sumWords(p, kIpHeader, p.size()));
}

// Likewise for the IP header.
inline uint16_t ipSum(const std::vector<uint8_t>& p) { return fold(sumWords(p, 0, kIpHeader)); }

// Sets both checksums (no IP options) to match the packet's bytes.
inline void seal(std::vector<uint8_t>& p) {
  p[10] = p[11] = 0;
  const auto ip = static_cast<uint16_t>(~ipSum(p));
  p[10] = static_cast<uint8_t>(ip >> 8), p[11] = static_cast<uint8_t>(ip);
  p[kIpHeader + 16] = p[kIpHeader + 17] = 0;
  const auto sum = static_cast<uint16_t>(~tcpSum(p));
  p[kIpHeader + 16] = static_cast<uint8_t>(sum >> 8), p[kIpHeader + 17] = static_cast<uint8_t>(sum);
}

// An IPv4 TCP segment from 10.77.0.1:49153 to 10.77.0.2:80 with these flags, options and payload, both
// checksums right.
inline std::vector<uint8_t> segment(uint8_t flags, const std::vector<uint8_t>& options, uint8_t protocol = 6,
                                    const std::vector<uint8_t>& payload = {}) {
  std::vector<uint8_t> tcp(20 + options.size(), 0);
  tcp[0] = 0xc0, tcp[1] = 0x01, tcp[2] = 0, tcp[3] = 80;       // ports
  tcp[4] = 0x12, tcp[5] = 0x34, tcp[6] = 0x56, tcp[7] = 0x78;  // sequence number
  tcp[12] = static_cast<uint8_t>(tcp.size() / 4 << 4);
  tcp[13] = flags;
  tcp[14] = 0xff, tcp[15] = 0xff;  // the window
  std::copy(options.begin(), options.end(), tcp.begin() + 20);
  tcp.insert(tcp.end(), payload.begin(), payload.end());
  std::vector<uint8_t> p = ipv4Packet({10, 77, 0, 1}, {10, 77, 0, 2}, protocol, tcp);
  seal(p);
  return p;
}

// A segment without payload with `option` (a multiple of four bytes) after its own options.
inline std::vector<uint8_t> withOption(std::vector<uint8_t> p, const std::vector<uint8_t>& option) {
  p.insert(p.end(), option.begin(), option.end());
  p[2] = static_cast<uint8_t>(p.size() >> 8), p[3] = static_cast<uint8_t>(p.size());
  p[kIpHeader + 12] = static_cast<uint8_t>(p[kIpHeader + 12] + (option.size() / 4 << 4));
  seal(p);
  return p;
}

inline std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace lumaq::netstack::test
