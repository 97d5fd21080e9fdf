#include "netstack/window_scale.h"

namespace lumaq::netstack {

namespace {
constexpr size_t kMinIpHeader = 20;
constexpr size_t kMinTcpHeader = 20;
constexpr uint8_t kTcp = 6;
constexpr uint8_t kSyn = 0x02;
constexpr size_t kFlagsOffset = 13;
constexpr size_t kChecksumOffset = 16;
constexpr uint8_t kOptionEnd = 0;
constexpr uint8_t kOptionNop = 1;
constexpr uint8_t kOptionWindowScale = 3;
constexpr uint8_t kWindowScaleLength = 3;

uint16_t word(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// HC' = ~(~HC + ~m + m'), in one's complement arithmetic (RFC 1624).
void mendChecksum(uint8_t* sum, uint16_t before, uint16_t after) {
  uint32_t s = uint32_t(uint16_t(~word(sum))) + uint16_t(~before) + after;
  s = (s & 0xffff) + (s >> 16);
  s = (s & 0xffff) + (s >> 16);
  const auto mended = static_cast<uint16_t>(~s);
  sum[0] = static_cast<uint8_t>(mended >> 8);
  sum[1] = static_cast<uint8_t>(mended);
}
}  // namespace

bool rewriteWindowScale(std::span<uint8_t> packet, uint8_t shift) {
  if (packet.size() < kMinIpHeader || (packet[0] >> 4) != 4 || packet[9] != kTcp) return false;
  const size_t ipLen = size_t(packet[0] & 0x0f) * 4;
  if (ipLen < kMinIpHeader || packet.size() < ipLen + kMinTcpHeader) return false;
  std::span<uint8_t> tcp = packet.subspan(ipLen);
  const size_t tcpLen = size_t(tcp[12] >> 4) * 4;
  if ((tcp[kFlagsOffset] & kSyn) == 0 || tcpLen < kMinTcpHeader || tcp.size() < tcpLen) return false;
  for (size_t at = kMinTcpHeader; at < tcpLen;) {
    const uint8_t kind = tcp[at];
    if (kind == kOptionEnd) return false;
    if (kind == kOptionNop) {
      ++at;
      continue;
    }
    if (at + 1 >= tcpLen || tcp[at + 1] < 2 || at + tcp[at + 1] > tcpLen) return false;
    if (kind == kOptionWindowScale && tcp[at + 1] == kWindowScaleLength) {
      const size_t pos = at + 2;
      const size_t even = pos & ~size_t{1};  // the checksum sums 16-bit words from the header's start
      const uint16_t before = word(&tcp[even]);
      tcp[pos] = shift;
      mendChecksum(&tcp[kChecksumOffset], before, word(&tcp[even]));
      return true;
    }
    at += tcp[at + 1];
  }
  return false;
}

}  // namespace lumaq::netstack
