#pragma once
// TAI64N handshake timestamps: 8 bytes of seconds (offset by 2^62 + 10),
// 4 bytes of nanoseconds, big endian, so byte order is time order.
#include <array>
#include <chrono>

#include "wireguard/constants.h"

namespace lumaq::wg {

using Tai64n = std::array<uint8_t, kTai64nSize>;

// The timestamp of a wall-clock time since the Unix epoch, with the low
// bits of the nanoseconds cleared.
Tai64n tai64n(Duration sinceEpoch);
// True when a is strictly later than b.
bool tai64nAfter(const Tai64n& a, const Tai64n& b);

}  // namespace lumaq::wg
