#include "netstack/cubic.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lumaq::netstack {

namespace {

using Seconds = std::chrono::duration<double>;

// Reno's growth per round trip that a window reduced by kBeta must match to be as fair as Reno.
constexpr double renoAlpha(double beta) { return 3 * (1 - beta) / (1 + beta); }

}  // namespace

uint32_t Cubic::reduced(uint32_t window, uint32_t mss) {
  const double w = static_cast<double>(window) / mss;
  // A loss below the last one's window: another flow took a share, so this one yields more (fast convergence).
  wMax_ = w < wMax_ ? w * (1 + kBeta) / 2 : w;
  epoch_ = {};
  return std::max(static_cast<uint32_t>(w * kBeta * mss), 2 * mss);
}

uint32_t Cubic::grown(Clock::time_point now, uint32_t window, uint32_t acked, Clock::duration rtt, uint32_t mss) {
  const double w = static_cast<double>(window) / mss;
  if (epoch_ == Clock::time_point{}) {
    epoch_ = now;
    wReno_ = w;
    carry_ = 0;
    if (w < wMax_) {
      k_ = std::cbrt((wMax_ - w) / kC);
    } else {
      k_ = 0;
      wMax_ = w;
    }
  }
  const double ackedSegments = static_cast<double>(acked) / mss;
  wReno_ += renoAlpha(kBeta) * ackedSegments / w;
  const double t = Seconds(now - epoch_ + rtt).count() - k_;
  const double cubic = std::clamp(kC * t * t * t + wMax_, w, kMostGrowth * w);
  const double target = std::max(cubic, wReno_);
  const double bytes = (target - w) / w * ackedSegments * mss + carry_;
  const double whole = std::floor(bytes);
  carry_ = bytes - whole;
  const double most = std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(std::min(most, window + whole));
}

}  // namespace lumaq::netstack
