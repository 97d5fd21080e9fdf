#pragma once
// What the path has delivered of a connection's bytes per round trip, the most of its recent rounds. A far node's
// path may drop datagrams that no queue of a bottleneck lost: its node's UDP socket, a few dozen datagrams deep
// at a desktop's defaults, overflows whenever a busy machine holds back the process that reads it, at any rate.
// A window cut on such a loss (CUBIC keeps 0.7 of it) takes seconds to grow back, and losses like it come every
// second on a loaded machine, so the window shrinks to a fraction of the path's. A loss leaves the window no
// smaller than what the recent rounds delivered over the shortest round trip (the path's measure, as TCP Westwood+
// takes it): a loss with the rounds as short as the path's (no queue built up) takes nothing, and one behind a
// queue takes that queue.
#include <array>
#include <chrono>
#include <cstdint>

namespace lumaq::netstack {

class Delivered {
 public:
  using Clock = std::chrono::steady_clock;

  // `shortest`: the connection's shortest round trip (its handshake's).
  explicit Delivered(Clock::duration shortest = {}) : shortest_(shortest) {}

  // At `now` the peer has taken everything before `acked` and `held` bytes past it; `sendNext` is what has been
  // sent so far. A round ends once everything sent when it began is taken.
  void update(Clock::time_point now, uint32_t acked, uint32_t held, uint32_t sendNext);
  // The most bytes a recent round delivered per shortest round trip (0 before a round has ended). The round
  // under way counts once it has lasted half the shortest round trip: in slow start, where each round sends
  // twice what the one before did, the path's rate shows only in it.
  uint32_t window(Clock::time_point now) const;

 private:
  static constexpr size_t kRounds = 10;  // as BBR keeps its bandwidth's samples

  Clock::duration shortest_;
  bool started_ = false;
  Clock::time_point roundStart_{};
  uint32_t roundEnd_ = 0;     // the sequence number that ends the round
  uint32_t deliveredAt_ = 0;  // what had been delivered when it began, as a sequence number
  uint32_t delivered_ = 0;    // ... and now (never back: blocks dropped once acked count on)
  std::array<uint32_t, kRounds> windows_{};
  size_t next_ = 0;
};

}  // namespace lumaq::netstack
