/*
 * Lays datagrams and packets end to end in one growing buffer and records them by offset, since
 * growth moves the bytes.
 */
#include "wireguard/outbox.h"

#include <algorithm>
#include <cstring>

namespace lumaq::wg {

size_t Outbox::reserve(size_t size) {
  if (used_ + size > capacity_) {
    const size_t grown = std::max({capacity_ * 2, used_ + size, kOutboxInitialCapacity});
    auto bigger = std::make_unique_for_overwrite<uint8_t[]>(grown);
    // Before the first growth buf_ is null, which memcpy must not be given.
    if (used_ != 0) std::memcpy(bigger.get(), buf_.get(), used_);
    buf_ = std::move(bigger);
    capacity_ = grown;
  }
  const size_t at = used_;
  used_ += size;
  return at;
}

std::span<uint8_t> Outbox::addDatagram(const Endpoint& to, size_t size) {
  const size_t at = reserve(size);
  datagrams_.push_back({to, at, size});
  return bytes(at, size);
}

std::span<uint8_t> Outbox::addPacket(size_t size) {
  const size_t at = reserve(size);
  packets_.push_back({at, size});
  return bytes(at, size);
}

void Outbox::clear() {
  // Also reclaims the space of dropped packets, which stays taken until here.
  used_ = 0;
  datagrams_.clear();
  packets_.clear();
}

}  // namespace lumaq::wg
