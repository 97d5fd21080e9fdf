/*
 * Checks that rewriteWindowScale replaces the shift in SYN and SYN-ACK segments, keeps the TCP
 * checksum right, and leaves other packets untouched. Truncated packets must be refused as well.
 */
#include "netstack/window_scale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tcp_segment.h"

namespace lumaq::netstack {
namespace {

using namespace test;

const std::vector<uint8_t> kMss = {2, 4, 0x05, 0x64};
const std::vector<uint8_t> kNopScale1 = {1, 3, 3, 1};  // the NOP puts the shift on an odd offset
const std::vector<uint8_t> kScale1Nop = {3, 3, 1, 1};  // and here on an even one

TEST(NetstackWindowScale, RewritesTheShiftOfSynsOnly) {
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    bool rewritten;
    size_t shiftAt;  // in the packet, when rewritten
  };
  // With 20 fixed bytes, 4 of MSS, then NOP, kind and length, the shift lands at 27; without the
  // leading NOP it is at 26. The checksum adds 16-bit words, so the shift is the low byte of its
  // word in one case and the high byte in the other.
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
    // This holds for the protocol 17 packet too, because seal() and tcpSum() both count the
    // protocol as 6.
    EXPECT_EQ(tcpSum(p), 0xffff) << "the checksum no longer matches";
    if (!c.rewritten) {
      EXPECT_EQ(p, c.packet);
      continue;
    }
    EXPECT_EQ(p[c.shiftAt], 7);
    // Puts the old shift and checksum back, so that the comparison shows a change to any other
    // byte.
    p[c.shiftAt] = 1;
    std::copy_n(c.packet.begin() + kIpHeader + 16, 2, p.begin() + kIpHeader + 16);  // the checksum, checked above
    EXPECT_EQ(p, c.packet) << "more than the shift and the checksum changed";
  }
}

TEST(NetstackWindowScale, RefusesTruncatedPackets) {
  const std::vector<uint8_t> whole = segment(kSyn, cat(kMss, kNopScale1));
  // Nothing, a cut IP header, a cut TCP header, and options missing their last byte.
  for (size_t size : {size_t{0}, size_t{19}, kIpHeader + 19, whole.size() - 1}) {
    std::vector<uint8_t> p(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_FALSE(rewriteWindowScale(p, 7)) << size;
  }
}

}  // namespace
}  // namespace lumaq::netstack
