#include "netstack/checksum.h"

#include <cstring>

namespace lumaq::netstack {

// Eight bytes an addition, as 32-bit words into 64 bits (lwIP's own adds two bytes at a time). A 32-bit word
// is a sum of two 16-bit ones, one shifted by 16 bits, which one's complement arithmetic does not tell apart;
// so folding gives the 16-bit words' sum, and 0 only for a sum of 0. No length lwIP passes overflows it.
uint16_t onesComplementSum(std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  uint64_t sum = 0;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    sum += (w & 0xffffffff) + (w >> 32);
  }
  for (; n >= 2; p += 2, n -= 2) {
    uint16_t w;
    std::memcpy(&w, p, sizeof w);
    sum += w;
  }
  if (n == 1) {
    uint16_t w = 0;
    std::memcpy(&w, p, 1);
    sum += w;
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

}  // namespace lumaq::netstack

// lwIP's checksum routine, under lwIP's own name. The Windows build compiles lwIP without one of its own
// (lwipopts.h) and links this instead. On Linux lwIP is the distribution's shared library, which calls the
// routine through its procedure linkage table, so this definition in the program takes the library's place.
extern "C" uint16_t lwip_standard_chksum(const void* data, int len) {
  if (len <= 0) return 0;
  return lumaq::netstack::onesComplementSum({static_cast<const uint8_t*>(data), static_cast<size_t>(len)});
}
