#pragma once
// The sliding replay window of RFC 6479: a ring of 64-bit blocks, of which
// all but the one being reused count as the window.
#include <array>
#include <cstdint>

#include "wireguard/constants.h"

namespace lumaq::wg {

class ReplayFilter {
 public:
  static constexpr size_t kBlockBits = 64;
  static constexpr uint64_t kWindowSize = (kReplayRingBlocks - 1) * kBlockBits;
  static_assert(kWindowSize >= 2048);
  static_assert((kReplayRingBlocks & (kReplayRingBlocks - 1)) == 0, "the ring size is a power of two");

  // True, and the counter is marked seen, when it is below limit, not seen
  // before and not older than the window. Call only after authentication.
  bool accept(uint64_t counter, uint64_t limit);
  void reset();

 private:
  uint64_t last_ = 0;
  std::array<uint64_t, kReplayRingBlocks> ring_{};
};

}  // namespace lumaq::wg
