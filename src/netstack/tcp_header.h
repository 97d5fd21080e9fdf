#pragma once
// The parts of an IPv4 TCP segment that the interface rewrites or reads on its way in or out of lwIP.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace lumaq::netstack::tcp {

inline constexpr size_t kMinIpHeader = 20;
inline constexpr size_t kMinHeader = 20;
inline constexpr size_t kFlagsOffset = 13;
inline constexpr size_t kChecksumOffset = 16;
inline constexpr uint8_t kSyn = 0x02;
inline constexpr uint8_t kAck = 0x10;
inline constexpr uint8_t kOptionEnd = 0;
inline constexpr uint8_t kOptionNop = 1;

// An IPv4 TCP segment whose headers lie wholly within the packet.
struct Segment {
  std::span<uint8_t> ip;   // the whole packet
  size_t ipHeader;         // its IP header's length
  std::span<uint8_t> tcp;  // from the TCP header on
  size_t header;           // the TCP header's length, options included
};
std::optional<Segment> segmentOf(std::span<uint8_t> packet);

uint16_t word(const uint8_t* p);
uint32_t word32(const uint8_t* p);
void putWord(uint8_t* p, uint16_t v);
void putWord32(uint8_t* p, uint32_t v);
// HC' = ~(~HC + ~m + m'), in one's complement arithmetic (RFC 1624): the checksum at `sum` after a 16-bit word
// it covers changed from `before` to `after`.
void mendChecksum(uint8_t* sum, uint16_t before, uint16_t after);

// Calls visit(kind, option) for each option of the header (option: the option's bytes, kind and length
// included); false when the options are malformed.
template <typename Visit>
bool forEachOption(const Segment& s, Visit&& visit) {
  for (size_t at = kMinHeader; at < s.header;) {
    const uint8_t kind = s.tcp[at];
    if (kind == kOptionEnd) return true;
    if (kind == kOptionNop) {
      ++at;
      continue;
    }
    if (at + 1 >= s.header || s.tcp[at + 1] < 2 || at + s.tcp[at + 1] > s.header) return false;
    visit(kind, s.tcp.subspan(at, s.tcp[at + 1]));
    at += s.tcp[at + 1];
  }
  return true;
}

}  // namespace lumaq::netstack::tcp
