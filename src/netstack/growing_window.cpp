/*
 * Doubles the window up to its cap if it filled in time: with a 20 ms shortest round trip, within
 * 30 ms.
 */
#include "netstack/growing_window.h"

#include <algorithm>

namespace lumaq::netstack {

uint32_t GrowingWindow::filled(Duration took) {
  if (!growable()) return 0;
  if (took * kSlackDen > shortest_ * kSlackNum) return 0;
  const uint32_t grown = std::min(most_, bytes_ * 2);
  const uint32_t by = grown - bytes_;
  bytes_ = grown;
  return by;
}

}  // namespace lumaq::netstack
