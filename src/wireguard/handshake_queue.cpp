/*
 * A fixed ring: push writes behind the newest message, pop takes the oldest and extends the
 * under-load deadline.
 */
#include "wireguard/handshake_queue.h"

#include <algorithm>

namespace lumaq::wg {

HandshakeQueue::HandshakeQueue(size_t capacity) : ring_(capacity) {}

bool HandshakeQueue::push(Bytes datagram, const Endpoint& from) {
  if (size_ == ring_.size() || datagram.size() > kInitiationSize) return false;
  // With 4 slots, head_ 3 and size_ 2, this wraps to slot 1.
  Item& slot = ring_[(head_ + size_) % ring_.size()];
  std::copy(datagram.begin(), datagram.end(), slot.bytes.begin());
  slot.size = datagram.size();
  slot.from = from;
  ++size_;
  return true;
}

std::optional<bool> HandshakeQueue::pop(Item& out, Duration now) {
  if (size_ == 0) return std::nullopt;
  // Tested before size_ shrinks, so the message being taken counts.
  if (size_ >= kUnderLoadQueueDepth) underLoadUntil_ = now + kUnderLoadHold;
  out = ring_[head_];
  head_ = (head_ + 1) % ring_.size();
  --size_;
  return underLoadUntil_ && now < *underLoadUntil_;
}

}  // namespace lumaq::wg
