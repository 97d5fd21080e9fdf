#pragma once
// How far a connection's receive window opens. It starts at kInitial, which holds a download over a round
// trip of a few milliseconds at the tunnel's speed, and doubles, up to kMost, while the sender fills it in
// about the connection's shortest round trip: then the window, not the path, holds the download back (a far
// node). A path that is slower than the window allows, or a queue on the way, stretches the time the window
// takes to fill, and the window stays: a larger one would only lengthen the queue.
#include <chrono>
#include <cstdint>

#include "netstack/window_scale.h"

namespace lumaq::netstack {

class ReceiveWindow {
 public:
  using Duration = std::chrono::nanoseconds;
  static constexpr uint32_t kInitial = uint32_t{0xffff} << 3;  // some 512 KiB
  static constexpr uint32_t kMost = uint32_t{0xffff} << kReceiveScale;

  // The round trip of the connection's handshake: the shortest there is before any queue built up. Without
  // one (a connection that was accepted, or whose SYN was resent) the window does not grow.
  explicit ReceiveWindow(Duration shortest) : shortest_(shortest) {}

  uint32_t bytes() const { return bytes_; }
  // Whether it may still grow, so that timing the sender is worth it.
  bool growable() const { return shortest_ > Duration::zero() && bytes_ < kMost; }
  // The sender reached an edge of the window `took` after it was announced, nearly a window's worth of bytes
  // later.
  // Returns by how much the window grew (0: it did not).
  uint32_t filled(Duration took);

 private:
  static constexpr int kSlackNum = 3;  // filled within kSlackNum / kSlackDen of the shortest round trip
  static constexpr int kSlackDen = 2;

  Duration shortest_;
  uint32_t bytes_ = kInitial;
};

}  // namespace lumaq::netstack
