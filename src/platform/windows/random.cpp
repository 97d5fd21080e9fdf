/*
 * Fills the buffer from the system's preferred generator in calls of at most 1 GiB, stopping at
 * the first failure; an empty buffer makes no call and counts as success.
 */
#include "platform/random.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

namespace lumaq::platform {

std::error_code fillRandom(std::span<uint8_t> out) {
  constexpr size_t kMaxCall = 1u << 30;  // the call takes a 32-bit length
  for (size_t at = 0; at < out.size();) {
    const size_t n = std::min(out.size() - at, kMaxCall);
    const NTSTATUS st =
        ::BCryptGenRandom(nullptr, out.data() + at, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) return {static_cast<int>(st), std::system_category()};
    at += n;
  }
  return {};
}

}  // namespace lumaq::platform
