#include "base/random.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <sodium.h>

#include "platform/random.h"

namespace lumaq {

void randomBytes(std::span<uint8_t> out) {
  if (platform::fillRandom(out)) {
    std::fputs("lumaq-customer: the system's random source failed\n", stderr);
    std::_Exit(1);
  }
}

std::string hexOf(std::span<const uint8_t> bytes) {
  // sodium_bin2hex writes the terminating NUL too.
  std::string s(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(s.data(), s.size(), bytes.data(), bytes.size());
  s.pop_back();
  return s;
}

std::string randomHex(size_t n) {
  std::vector<uint8_t> buf(n);
  randomBytes(buf);
  return hexOf(buf);
}

}  // namespace lumaq
