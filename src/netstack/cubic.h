#pragma once
// How a connection's congestion window answers a loss and grows back (CUBIC, RFC 9438). lwIP halves the
// window on a loss and then adds one segment a round trip: over a far node, whose window is hundreds of
// segments, a single loss then costs seconds of a transfer. CUBIC keeps 0.7 of the window and returns to the
// size it had within seconds, along a cubic that flattens out where the loss happened, and at least as fast
// as Reno would. lwIP still does the rest: slow start, its fast retransmit, its timeouts.
#include <chrono>
#include <cstdint>

namespace lumaq::netstack {

class Cubic {
 public:
  using Clock = std::chrono::steady_clock;

  // A loss with a window of `window` bytes: returns the slow-start threshold the window falls to.
  uint32_t reduced(uint32_t window, uint32_t mss);
  // Past slow start, `acked` bytes were acknowledged at `now` with a window of `window` bytes over a round trip
  // of `rtt`: returns the window, never smaller than `window`.
  uint32_t grown(Clock::time_point now, uint32_t window, uint32_t acked, Clock::duration rtt, uint32_t mss);
  // The window is in slow start again (a timeout, or a budget that grew): the cubic starts anew once it ends.
  void restart() { epoch_ = {}; }

 private:
  static constexpr double kC = 0.4;           // the cubic's scale, in segments per second cubed
  static constexpr double kBeta = 0.7;        // what a loss leaves of the window
  static constexpr double kMostGrowth = 1.5;  // the most the target runs ahead of the window

  double wMax_ = 0;   // the window at the last loss, in segments
  double k_ = 0;      // seconds from the epoch until the cubic is back at wMax_
  double wReno_ = 0;  // what Reno's window would be by now, in segments
  double carry_ = 0;  // growth not yet a whole byte
  Clock::time_point epoch_{};
};

}  // namespace lumaq::netstack
