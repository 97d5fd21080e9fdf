#include "netstack/packet_filter.h"

#include <gtest/gtest.h>

#include <vector>

#include "ipv4_packet.h"

namespace lumaq::netstack {
namespace {

constexpr std::array<uint8_t, 4> kOwn = {10, 0, 0, 1};

// A TCP packet of a few zero bytes for dest.
std::vector<uint8_t> packet(std::array<uint8_t, 4> dest, size_t payload = 8) {
  return ipv4Packet({10, 0, 0, 9}, dest, 6, std::vector<uint8_t>(payload));
}

TEST(NetstackPacketFilter, AdmitsOnlyIPv4ForTheOwnAddress) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool admitted;
  };
  auto ipv6 = packet(kOwn);
  ipv6[0] = 0x60;
  auto shortHeader = packet(kOwn);
  // Still version 4, but a header length of 4 words is 16 bytes, under the minimum of 20.
  shortHeader[0] = 0x44;
  auto overlong = packet(kOwn);
  overlong[3] = uint8_t(overlong[3] + 1);
  auto truncated = packet(kOwn);
  // One byte short of the smallest IPv4 header.
  truncated.resize(19);
  auto withOptions = packet(kOwn, 12);
  // Six words make a 24-byte header, so the first 4 of the 12 payload bytes now count as options.
  withOptions[0] = 0x46;
  std::vector<Case> cases = {
      {"for us", packet(kOwn), true},
      {"with options", withOptions, true},
      {"for another address", packet({10, 0, 0, 2}), false},
      {"IPv6", ipv6, false},
      {"header length below 20", shortHeader, false},
      {"total length beyond the data", overlong, false},
      {"truncated header", truncated, false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(addressedTo(c.bytes, kOwn), c.admitted) << c.name;
}

}  // namespace
}  // namespace lumaq::netstack
