#pragma once
// Handshake messages a source address may have answered while the device is
// under load: a token bucket per address (IPv6 per /64, since one host
// holds a whole prefix), checked before any Diffie-Hellman work.
#include <cstdint>
#include <map>
#include <utility>

#include "wireguard/constants.h"
#include "wireguard/endpoint.h"

namespace lumaq::wg {

class RateLimiter {
 public:
  // Takes one token of the source's bucket at `now`; false when it has none
  // left, or when too many sources are tracked to take a new one.
  bool allow(const Endpoint& from, Duration now);
  size_t sources() const { return buckets_.size(); }

 private:
  struct Bucket {
    Duration tokens{};
    Duration last{};
  };
  using Source = std::pair<bool, uint64_t>;  // IPv6?, the address or its /64
  static Source sourceOf(const Endpoint& from);
  void forgetIdle(Duration now);

  std::map<Source, Bucket> buckets_;
  Duration lastSweep_{};
};

}  // namespace lumaq::wg
