/*
 * Turns elapsed time into send tokens at a multiple of the window per shortest round trip, which
 * must not be zero.
 */
#include "netstack/pacer.h"

#include <algorithm>

namespace lumaq::netstack {

void Pacer::refill(Clock::time_point now, size_t window, bool slowStart, size_t least) {
  using Seconds = std::chrono::duration<double>;
  const double gain = slowStart ? kSlowStartGain : kGain;
  const double perSecond = gain * static_cast<double>(window) / Seconds(shortest_).count();
  // At gain 1.25, 100000 bytes over 10 ms make 12.5 MB/s, so 500 microseconds allow 6250 bytes.
  const auto cap =
      std::max(least, static_cast<size_t>(perSecond * Seconds(std::max<Clock::duration>(kBurst, tick_)).count()));
  // The first call has no earlier time to measure from, so it earns one kBurst.
  const double since = last_ == Clock::time_point{} ? Seconds(kBurst).count() : Seconds(now - last_).count();
  last_ = now;
  tokens_ = std::min(cap, tokens_ + static_cast<size_t>(perSecond * since));
}

}  // namespace lumaq::netstack
