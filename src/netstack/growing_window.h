#pragma once
// How far a window opens: the receive window a connection announces, or what it may have in flight. It starts
// at a size that holds a transfer over a round trip of a few milliseconds at the tunnel's speed, and doubles,
// up to a most, while the other end fills it in about the connection's shortest round trip: then the window,
// not the path, holds the transfer back (a far node). A path that is slower than the window allows, or a queue
// on the way, stretches the time the window takes to fill, and the window stays: a larger one would only
// lengthen the queue.
#include <chrono>
#include <cstdint>

#include "netstack/window_scale.h"

namespace lumaq::netstack {

class GrowingWindow {
 public:
  using Duration = std::chrono::nanoseconds;

  // `shortest` is the round trip of the connection's handshake: the shortest there is before any queue built
  // up. Without one (a connection that was accepted, or whose SYN was resent) the window does not grow.
  GrowingWindow(uint32_t initial, uint32_t most, Duration shortest)
      : shortest_(shortest), bytes_(initial), most_(most) {}

  uint32_t bytes() const { return bytes_; }
  // Whether it may still grow, so that timing the other end is worth it.
  bool growable() const { return shortest_ > Duration::zero() && bytes_ < most_; }
  // The other end reached an edge of the window `took` after it was opened, nearly a window's worth of bytes
  // later.
  // Returns by how much the window grew (0: it did not).
  uint32_t filled(Duration took);

 private:
  static constexpr int kSlackNum = 3;  // filled within kSlackNum / kSlackDen of the shortest round trip
  static constexpr int kSlackDen = 2;

  Duration shortest_;
  uint32_t bytes_;
  uint32_t most_;
};

// The receive window's: some 512 KiB at first, and at most what a segment's window field says at our scale.
inline constexpr uint32_t kReceiveInitial = uint32_t{0xffff} << 3;
inline constexpr uint32_t kReceiveMost = uint32_t{0xffff} << kReceiveScale;

// What the connections of an interface may hold in lwIP's send queues together, sent or not, at first: they
// share one path through the tunnel, so it bounds what they have in flight. A burst that overruns a queue on
// the way halves lwIP's window, however fast the SACK blocks get the losses resent, and costs more than a
// smaller window does. A UDP socket's default receive buffer on Linux holds some 90 full datagrams; this is
// some 83, which leaves room for the ACKs of a burst to come back bunched.
inline constexpr uint32_t kSendBudget = 112 * 1024;
// ... and at most, over a far node: as much as the receive window opens to.
inline constexpr uint32_t kSendMost = kReceiveMost;

}  // namespace lumaq::netstack
