/*
 * Zeroes raw memory and whole string buffers through libsodium.
 */
#include "base/wipe.h"

#include <sodium.h>

namespace lumaq {

void wipeMemory(void* data, size_t size) { sodium_memzero(data, size); }

void wipe(std::string& text) {
  // Growing only to the capacity never reallocates, which would free the old bytes unwiped.
  text.resize(text.capacity());
  wipeMemory(text.data(), text.size());
  text.clear();
}

}  // namespace lumaq
