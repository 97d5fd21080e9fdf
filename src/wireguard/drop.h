#pragma once
// Why the core let a datagram or an inner packet go no further: each reason
// names the first check that refused it. The device counts them.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace lumaq::wg {

enum class Drop : uint8_t {
  // Datagrams from the network.
  Malformed,        // not exactly one well-formed message of a known type
  NoIdentity,       // a handshake message while we have no private key
  QueueFull,        // a handshake message that found the handshake worker's queue full
  BadMac,           // mac1 does not match: not meant for our key, or altered
  CookieRequired,   // under load and without a valid mac2: answered with a cookie reply
  RateLimited,      // under load, and its source has used up its handshakes
  WeakKey,          // a public key whose Diffie-Hellman result is all zeros
  BadTag,           // an encrypted part fails authentication: forged, altered or under other keys
  UnknownPeer,      // an initiation from a static key that is no peer of ours
  Replayed,         // an initiation not newer than the last one, or a counter seen or left behind by the window
  Flood,            // an initiation within the flood interval after the last one taken
  UnknownIndex,     // the receiver index names no handshake or session of ours
  Unexpected,       // a response or cookie reply that answers nothing we wait for
  Expired,          // on a session past its age or message limit
  MalformedInner,   // the inner packet is no IPv4 or IPv6 packet that fits its bytes
  ForbiddenSource,  // decrypted, but from an address outside the sender's allowed IPs
  // Inner packets from the stack.
  TooLarge,  // more than a datagram may carry
  NoRoute,   // no peer's allowed IPs hold its destination
};

inline constexpr size_t kDropReasons = static_cast<size_t>(Drop::NoRoute) + 1;

// The reason's name as written above.
std::string_view dropName(Drop reason);

// Drops by reason.
class DropCounts {
 public:
  void add(std::optional<Drop> reason) {
    if (reason) ++counts_[static_cast<size_t>(*reason)];
  }
  uint64_t operator[](Drop reason) const { return counts_[static_cast<size_t>(reason)]; }
  uint64_t total() const;

 private:
  std::array<uint64_t, kDropReasons> counts_{};
};

}  // namespace lumaq::wg
