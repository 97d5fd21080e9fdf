#pragma once
// The Internet checksum's one's complement sum, which lwIP computes over every segment it sends and receives.
#include <cstdint>
#include <span>

namespace lumaq::netstack {

// The non-inverted sum of the bytes taken as 16-bit words in memory order (an odd last byte padded with a
// zero), folded to 16 bits: what lwIP's own routine returns, bit for bit, 0 only when every byte is 0.
uint16_t onesComplementSum(std::span<const uint8_t> bytes);

}  // namespace lumaq::netstack
