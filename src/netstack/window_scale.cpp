/*
 * Finds the window scale option in a SYN, overwrites its shift byte in place and adjusts the TCP
 * checksum for the one 16-bit word that changed.
 */
#include "netstack/window_scale.h"

#include "netstack/tcp_header.h"

namespace lumaq::netstack {

namespace {
constexpr uint8_t kOptionWindowScale = 3;
constexpr uint8_t kWindowScaleLength = 3;
}  // namespace

bool rewriteWindowScale(std::span<uint8_t> packet, uint8_t shift) {
  auto s = tcp::segmentOf(packet);
  if (!s || (s->tcp[tcp::kFlagsOffset] & tcp::kSyn) == 0) return false;
  uint8_t* scale = nullptr;
  const bool wellFormed = tcp::forEachOption(*s, [&](uint8_t kind, std::span<uint8_t> option) {
    // Only the place is noted here: a later option may still prove malformed, and then the packet
    // must stay untouched.
    if (kind == kOptionWindowScale && option.size() == kWindowScaleLength && scale == nullptr) scale = &option[2];
  });
  if (!wellFormed || scale == nullptr) return false;
  // The checksum sums 16-bit words from the header's start.
  uint8_t* even = s->tcp.data() + ((scale - s->tcp.data()) & ~ptrdiff_t{1});
  const uint16_t before = tcp::word(even);
  *scale = shift;
  tcp::mendChecksum(&s->tcp[tcp::kChecksumOffset], before, tcp::word(even));
  return true;
}

}  // namespace lumaq::netstack
