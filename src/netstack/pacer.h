#pragma once
// Spreads what a connection to a far node sends across its round trip. Without it a whole window leaves at
// once whenever its ACKs come back bunched, and a path that adds delay but no bottleneck of its own delivers
// it bunched: a node's UDP socket, which holds some 90 datagrams by default, drops the rest, and every round
// trip costs a loss. Tokens accrue at a window per shortest round trip and some more, so the pacer splits
// bunches without holding the connection below what its window allows: twice that in slow start, where the
// window doubles each round trip, a quarter more after it (Linux paces its own TCP alike). What goes at once is
// what accrues between the relay's timer ticks, a millisecond or so: a node's socket takes that.
#include <chrono>
#include <cstddef>

namespace lumaq::netstack {

class Pacer {
 public:
  using Clock = std::chrono::steady_clock;
  // Paths shorter than this are not paced: the relay's timer could not split their round trip.
  static constexpr auto kShortestPaced = std::chrono::milliseconds(4);
  // What may leave at once, in time at the rate; or the time the relay's timer took to bring the connection
  // back, where that timer is coarser (Windows rounds waits up to its tick, some 16 ms), lest pacing alone
  // hold the connection back.
  static constexpr auto kBurst = std::chrono::microseconds(500);
  static constexpr double kSlowStartGain = 2.0;
  static constexpr double kGain = 1.25;

  // `shortest`: the connection's handshake round trip (zero when there is none); paths shorter than `pacedFrom`
  // are not paced.
  explicit Pacer(Clock::duration shortest = {}, Clock::duration pacedFrom = kShortestPaced)
      : shortest_(shortest), pacedFrom_(pacedFrom) {}
  bool on() const { return shortest_ >= pacedFrom_ && shortest_ > Clock::duration::zero(); }
  Clock::duration shortest() const { return shortest_; }
  // Adds what accrued since the last call for a window of `window` bytes (growing in slow start), never below
  // `least` bytes at once.
  void refill(Clock::time_point now, size_t window, bool slowStart, size_t least);
  // The relay's timer brought the connection back `gap` after it was held back.
  void waited(Clock::duration gap) { tick_ = gap; }
  size_t tokens() const { return tokens_; }
  void spend(size_t bytes) { tokens_ -= bytes < tokens_ ? bytes : tokens_; }

 private:
  Clock::duration shortest_;
  Clock::duration pacedFrom_;
  Clock::time_point last_{};
  Clock::duration tick_{};
  size_t tokens_ = 0;
};

}  // namespace lumaq::netstack
