/*
 * Grows a receive window: with a 10 ms shortest round trip, filling it in 15 ms still counts, 16
 * ms returns 0.
 */
#include "netstack/receive_window.h"

#include <algorithm>

namespace lumaq::netstack {

uint32_t ReceiveWindow::filled(Duration took) {
  if (!growable()) return 0;
  if (took * kSlackDen > shortest_ * kSlackNum) return 0;
  const uint32_t grown = std::min(kMost, bytes_ * 2);
  const uint32_t by = grown - bytes_;
  bytes_ = grown;
  return by;
}

}  // namespace lumaq::netstack
