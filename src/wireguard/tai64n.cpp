/*
 * Writes a time's seconds and coarsened nanoseconds with the highest byte first, so that memcmp
 * orders two stamps by time.
 */
#include "wireguard/tai64n.h"

#include <cstring>

namespace lumaq::wg {

namespace {
constexpr uint64_t kTai64Base = (uint64_t{1} << 62) + 10;
}

Tai64n tai64n(Duration sinceEpoch) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
  const uint64_t s = kTai64Base + static_cast<uint64_t>(secs.count());
  // Times that differ only in the cleared bits give equal stamps, and tai64nAfter calls neither
  // one later.
  const uint32_t ns = static_cast<uint32_t>((sinceEpoch - secs).count()) & ~kTimestampWhitenerMask;
  Tai64n t;
  for (int i = 0; i < 8; ++i) t[i] = static_cast<uint8_t>(s >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) t[8 + i] = static_cast<uint8_t>(ns >> (24 - 8 * i));
  return t;
}

bool tai64nAfter(const Tai64n& a, const Tai64n& b) { return std::memcmp(a.data(), b.data(), a.size()) > 0; }

}  // namespace lumaq::wg
