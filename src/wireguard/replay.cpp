/*
 * Accepts a counter once at most until reset, with one bit per counter in a ring that slides
 * forward with the highest counter accepted.
 */
#include "wireguard/replay.h"

namespace lumaq::wg {

namespace {
constexpr uint64_t kRingMask = kReplayRingBlocks - 1;
constexpr unsigned kBlockShift = 6;  // log2 of the block's bits
static_assert(uint64_t{1} << kBlockShift == ReplayFilter::kBlockBits);
}  // namespace

bool ReplayFilter::accept(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  const uint64_t block = counter >> kBlockShift;
  if (counter > last_) {
    // Moving forward: the blocks passed over start empty.
    const uint64_t current = last_ >> kBlockShift;
    uint64_t diff = block - current;
    // A jump beyond the whole ring still clears each block just once.
    if (diff > kReplayRingBlocks) diff = kReplayRingBlocks;
    for (uint64_t i = current + 1; i <= current + diff; ++i) ring_[i & kRingMask] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindowSize) {
    return false;
  }
  // Counter 130 lands in block 130 >> 6 = 2, at bit 130 & 63 = 2.
  const uint64_t bit = uint64_t{1} << (counter & (kBlockBits - 1));
  uint64_t& word = ring_[block & kRingMask];
  if (word & bit) return false;
  word |= bit;
  return true;
}

void ReplayFilter::reset() {
  last_ = 0;
  ring_.fill(0);
}

}  // namespace lumaq::wg
