#include "base/random.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace lumaq {

void randomBytes(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      static constexpr char kMsg[] = "lumaq-customer: the system's random source failed\n";
      (void)!::write(STDERR_FILENO, kMsg, sizeof kMsg - 1);
      std::_Exit(1);
    }
    got += static_cast<size_t>(n);
  }
}

std::string hexOf(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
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
