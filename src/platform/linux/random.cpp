/*
 * Fills the span from getrandom, calling again for the rest when a signal interrupts it or it
 * returns fewer bytes than asked.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace lumaq::platform {

std::error_code fillRandom(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {errno, std::generic_category()};
    got += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace lumaq::platform
