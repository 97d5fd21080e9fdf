#pragma once
// Handshake messages on their way from the device's I/O thread to its
// handshake worker, so that no Diffie-Hellman work holds up the data path.
// Bounded: a message that finds it full is dropped. How full it is says
// whether the device is under load, which makes the core answer with cookie
// replies and hold each source to its rate before any Diffie-Hellman work.
// Not thread-safe: the device guards it.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "wireguard/constants.h"
#include "wireguard/crypto.h"
#include "wireguard/endpoint.h"
#include "wireguard/messages.h"

namespace lumaq::wg {

class HandshakeQueue {
 public:
  struct Item {
    std::array<uint8_t, kInitiationSize> bytes{};  // the longest handshake message
    size_t size = 0;
    Endpoint from;
    Bytes datagram() const { return {bytes.data(), size}; }
  };

  explicit HandshakeQueue(size_t capacity = kHandshakeQueueSize);
  // False when the queue is full, or the datagram is longer than any handshake message: it is dropped.
  bool push(Bytes datagram, const Endpoint& from);
  // The oldest message into `out`, and whether the device is under load as it is handled: from the moment
  // kUnderLoadQueueDepth messages wait (this one among them) until kUnderLoadHold after the last such moment.
  // nullopt when the queue is empty.
  std::optional<bool> pop(Item& out, Duration now);
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  std::vector<Item> ring_;
  size_t head_ = 0;  // the oldest
  size_t size_ = 0;
  std::optional<Duration> underLoadUntil_;
};

}  // namespace lumaq::wg
