#include "netstack/delivered.h"

#include <algorithm>

namespace lumaq::netstack {

namespace {
bool before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
}  // namespace

void Delivered::update(Clock::time_point now, uint32_t acked, uint32_t held, uint32_t sendNext) {
  const uint32_t delivered = acked + held;
  if (!started_) {
    started_ = true;
    roundStart_ = now;
    roundEnd_ = sendNext;
    deliveredAt_ = delivered_ = delivered;
    return;
  }
  if (before(delivered_, delivered)) delivered_ = delivered;
  if (before(acked, roundEnd_)) return;
  // A round that the machine stretched counts at its length; one that ACKs bunched into less than the shortest
  // round trip counts at that: no round delivers more than was in flight. One with nothing in flight (the
  // connection was idle) counts for nothing.
  const auto took = std::max(now - roundStart_, shortest_);
  if (took > Clock::duration::zero() && delivered_ != deliveredAt_) {
    const double bytes = static_cast<double>(delivered_ - deliveredAt_);
    windows_[next_] =
        static_cast<uint32_t>(bytes * static_cast<double>(shortest_.count()) / static_cast<double>(took.count()));
    next_ = (next_ + 1) % kRounds;
  }
  roundStart_ = now;
  roundEnd_ = sendNext;
  deliveredAt_ = delivered_;
}

uint32_t Delivered::window(Clock::time_point now) const {
  const uint32_t most = *std::max_element(windows_.begin(), windows_.end());
  const auto took = now - roundStart_;
  if (!started_ || took * 2 < shortest_ || took <= Clock::duration::zero()) return most;
  const double bytes = static_cast<double>(delivered_ - deliveredAt_);
  const auto current =
      static_cast<uint32_t>(bytes * static_cast<double>(shortest_.count()) / static_cast<double>(took.count()));
  return std::max(most, current);
}

}  // namespace lumaq::netstack
