#pragma once
// One virtual interface: an lwIP netif with a single IPv4 address whose packets leave through `output`.
// All fields are guarded by the core lock (see stack.h); id, addr and mtu never change after open.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "netstack/lwip_c.h"
#include "netstack/pacer.h"
#include "lwip/netif.h"

namespace lumaq::netstack {

class Conn;
struct SegmentEnds;

struct Vif : std::enable_shared_from_this<Vif> {
  netif nif{};
  uint64_t id = 0;
  ip4_addr_t addr{};
  int mtu = 0;
  std::function<void(std::span<const uint8_t>)> output;
  bool closed = false;
  bool endsBursts = false;  // its feeder marks the end of each burst of packets (see Stack::holdingLocked)
  std::chrono::steady_clock::duration pacedFrom = Pacer::kShortestPaced;  // see Interface::pacePathsFrom
  // The connections of this interface, owned here until they end.
  std::unordered_map<uint64_t, std::shared_ptr<Conn>> conns;
  size_t senders = 0;  // connections with bytes in lwIP's send queue or waiting for it (see conn.cpp)
  // recoverLocked's copy of conns, kept so that the end of each burst allocates nothing once it has grown.
  std::vector<std::shared_ptr<Conn>> recovering;

  // Adds the netif to lwIP and brings it up.
  Status openLocked();
  // Hands an inbound packet to lwIP when it is an IPv4 packet for this interface.
  void deliverLocked(std::span<const uint8_t> packet);
  // The connection at the segment's ends (`ours`: sent by this interface), or nullptr.
  Conn* connAtLocked(const SegmentEnds& ends, bool ours) const;
  // After a burst of inbound packets: lets each connection that sends retransmit what the burst's ACKs
  // showed lost (Conn::recoverLocked).
  void recoverLocked();
  // Ends every connection with the error and removes the netif.
  void closeLocked(const Error& why);
};

}  // namespace lumaq::netstack
