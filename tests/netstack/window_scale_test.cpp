#include "netstack/window_scale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ipv4_packet.h"

namespace lumaq::netstack {
namespace {

constexpr uint8_t kSyn = 0x02;
constexpr uint8_t kAck = 0x10;

// One's complement sum of the TCP segment with its pseudo-header; 0xffff when the checksum is right.
uint16_t tcpSum(const std::vector<uint8_t>& p) {
  uint32_t s = 0;
  for (size_t i = 12; i < kIpHeader; i += 2) s += uint32_t(p[i] << 8 | p[i + 1]);  // the addresses
  const size_t len = p.size() - kIpHeader;
  s += 6 + uint32_t(len);
  for (size_t i = kIpHeader; i + 1 < p.size(); i += 2) s += uint32_t(p[i] << 8 | p[i + 1]);
  if (len % 2) s += uint32_t(p.back() << 8);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}

// An IPv4 TCP segment from 10.77.0.1 to 10.77.0.2 with these flags and options, its checksum right.
std::vector<uint8_t> segment(uint8_t flags, const std::vector<uint8_t>& options, uint8_t protocol = 6) {
  std::vector<uint8_t> tcp(20 + options.size(), 0);
  tcp[0] = 0xc0, tcp[1] = 0x01, tcp[2] = 0, tcp[3] = 80;       // ports
  tcp[4] = 0x12, tcp[5] = 0x34, tcp[6] = 0x56, tcp[7] = 0x78;  // sequence number
  tcp[12] = static_cast<uint8_t>(tcp.size() / 4 << 4);
  tcp[13] = flags;
  tcp[14] = 0xff, tcp[15] = 0xff;  // the window
  std::copy(options.begin(), options.end(), tcp.begin() + 20);
  std::vector<uint8_t> p = ipv4Packet({10, 77, 0, 1}, {10, 77, 0, 2}, protocol, tcp);
  const auto sum = static_cast<uint16_t>(~tcpSum(p));
  p[kIpHeader + 16] = static_cast<uint8_t>(sum >> 8), p[kIpHeader + 17] = static_cast<uint8_t>(sum);
  return p;
}

const std::vector<uint8_t> kMss = {2, 4, 0x05, 0x64};
const std::vector<uint8_t> kNopScale1 = {1, 3, 3, 1};  // the NOP puts the shift on an odd offset
const std::vector<uint8_t> kScale1Nop = {3, 3, 1, 1};  // and here on an even one

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(NetstackWindowScale, RewritesTheShiftOfSynsOnly) {
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    bool rewritten;
    size_t shiftAt;  // in the packet, when rewritten
  };
  const std::vector<Case> cases = {
      {"SYN, shift on an odd offset", segment(kSyn, cat(kMss, kNopScale1)), true, kIpHeader + 27},
      {"SYN-ACK, shift on an even offset", segment(kSyn | kAck, cat(kMss, kScale1Nop)), true, kIpHeader + 26},
      {"ACK with the option", segment(kAck, cat(kMss, kNopScale1)), false, 0},
      {"SYN without the option", segment(kSyn, kMss), false, 0},
      {"SYN whose options end before it", segment(kSyn, cat({0, 0, 0, 0}, kNopScale1)), false, 0},
      {"option running past the header", segment(kSyn, {1, 1, 3, 9}), false, 0},
      {"option of length zero", segment(kSyn, {2, 0, 0, 0}), false, 0},
      {"not TCP", segment(kSyn, cat(kMss, kNopScale1), 17), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> p = c.packet;
    EXPECT_EQ(rewriteWindowScale(p, 7), c.rewritten);
    EXPECT_EQ(tcpSum(p), 0xffff) << "the checksum no longer matches";
    if (!c.rewritten) {
      EXPECT_EQ(p, c.packet);
      continue;
    }
    EXPECT_EQ(p[c.shiftAt], 7);
    p[c.shiftAt] = 1;
    std::copy_n(c.packet.begin() + kIpHeader + 16, 2, p.begin() + kIpHeader + 16);  // the checksum, checked above
    EXPECT_EQ(p, c.packet) << "more than the shift and the checksum changed";
  }
}

TEST(NetstackWindowScale, RefusesTruncatedPackets) {
  const std::vector<uint8_t> whole = segment(kSyn, cat(kMss, kNopScale1));
  for (size_t size : {size_t{0}, size_t{19}, kIpHeader + 19, whole.size() - 1}) {
    std::vector<uint8_t> p(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_FALSE(rewriteWindowScale(p, 7)) << size;
  }
}

}  // namespace
}  // namespace lumaq::netstack
