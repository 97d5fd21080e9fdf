/*
 * Fills buffers with system randomness and turns bytes into hexadecimal text; randomHex chains the
 * two.
 */
#include "base/random.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/random.h"

namespace lumaq {

void randomBytes(std::span<uint8_t> out) {
  if (platform::fillRandom(out)) {
    std::fputs("lumaq-customer: the system's random source failed\n", stderr);
    std::_Exit(1);
  }
}

std::string hexOf(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // The high four bits pick the first digit: 0xa7 gives 'a', then '7'.
    s += kDigits[b >> 4];
    s += kDigits[b & 0xf];
  }
  return s;
}

std::string randomHex(size_t n) {
  std::vector<uint8_t> buf(n);
  randomBytes(buf);
  return hexOf(buf);
}

}  // namespace lumaq
