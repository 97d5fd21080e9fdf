#include "netstack/vif.h"

#include <array>
#include <cstring>
#include <vector>

#include "lwip/ip4.h"
#include "lwip/pbuf.h"
#include "netstack/conn.h"
#include "netstack/packet_filter.h"
#include "netstack/sack.h"
#include "netstack/stack.h"
#include "netstack/window_scale.h"

namespace lumaq::netstack {

namespace {

constexpr size_t kMaxPacket = 0xffff;  // an IPv4 packet's length field; also the most a pbuf holds
// A segment without payload (a SYN, a SYN-ACK, a pure ACK) is at most its two headers with every option: the
// SACK rewrites look no further into the segments that carry data, which are nearly all of them.
constexpr size_t kMostBareSegment = 60 + 60;

// A pure ACK of a connection that holds segments out of order tells the peer which, when it may.
bool reportHeld(Vif& vif, std::span<const uint8_t> packet, std::vector<uint8_t>& out) {
  auto ends = pureAck(packet);
  if (!ends) return false;
  Conn* conn = vif.connAtLocked(*ends, true);
  if (conn == nullptr) return false;
  HeldRanges held = conn->heldOutOfOrderLocked();
  return addSackBlocks(packet, held.blocks(), out);
}

// The packet leaves as one contiguous block; chained pbufs, and segments that gain an option (a SYN that opens
// a connection, an ACK with SACK blocks), are copied into this buffer (core lock held).
err_t emit(netif* nif, pbuf* p, const ip4_addr_t*) {
  auto* vif = static_cast<Vif*>(nif->state);
  CoreHeld held;  // lwIP's own thread may be the one holding it
  static std::vector<uint8_t> flat;
  if (p->next == nullptr) {
    std::span<uint8_t> packet(static_cast<uint8_t*>(p->payload), p->len);
    if (packet.size() <= kMostBareSegment && (offerSack(packet, flat) || reportHeld(*vif, packet, flat))) packet = flat;
    // In place otherwise: a retransmitted SYN-ACK is the same pbuf, its checksum recomputed over the rewritten
    // option.
    rewriteWindowScale(packet, kReceiveScale);
    vif->output(packet);
    return ERR_OK;
  }
  flat.resize(p->tot_len);
  pbuf_copy_partial(p, flat.data(), p->tot_len, 0);
  rewriteWindowScale(flat, kReceiveScale);
  vif->output(flat);
  return ERR_OK;
}

err_t setUp(netif* nif) {
  auto* vif = static_cast<Vif*>(nif->state);
  nif->name[0] = 'w';
  nif->name[1] = 'g';
  nif->mtu = static_cast<u16_t>(vif->mtu);
  nif->output = emit;
  nif->flags = 0;  // point to point: no ARP, no broadcast, no IGMP or MLD
  return ERR_OK;
}

std::array<uint8_t, 4> bytesOf(const ip4_addr_t& addr) {
  std::array<uint8_t, 4> out;
  std::memcpy(out.data(), &addr.addr, out.size());
  return out;
}

}  // namespace

Status Vif::openLocked() {
  // A zero netmask makes this interface the route for everything that lwIP sends without a connection bound
  // to it (resets for unknown segments); connections are bound to their netif, so several interfaces coexist.
  ip4_addr_t mask{};
  ip4_addr_t gw{};
  if (netif_add(&nif, &addr, &mask, &gw, this, setUp, ip4_input) == nullptr) {
    return fail("netstack: cannot add the interface");
  }
  netif_set_link_up(&nif);
  netif_set_up(&nif);
  return {};
}

void Vif::recoverLocked() {
  if (senders == 0) return;
  // A connection that recovers also takes what its application sent, and may end on it, leaving conns.
  std::vector<std::shared_ptr<Conn>> walk = std::move(recovering);
  for (const auto& [id, conn] : conns) walk.push_back(conn);
  for (const auto& conn : walk) conn->recoverLocked();
  walk.clear();
  recovering = std::move(walk);
}

void Vif::deliverLocked(std::span<const uint8_t> packet) {
  if (closed || packet.size() > kMaxPacket || !addressedTo(packet, bytesOf(addr))) return;
  if (packet.size() <= kMostBareSegment) {
    if (auto ends = sackPermittingSynAck(packet)) {
      if (Conn* conn = connAtLocked(*ends, false)) conn->permitSackLocked();
    } else if (auto ack = sackedAck(packet)) {
      if (Conn* conn = connAtLocked(ack->ends, false)) conn->sackedLocked(std::span(ack->blocks).first(ack->count));
    }
  }
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
  if (p == nullptr) return;
  std::memcpy(p->payload, packet.data(), packet.size());
  if (nif.input(p, &nif) != ERR_OK) pbuf_free(p);
}

Conn* Vif::connAtLocked(const SegmentEnds& ends, bool ours) const {
  for (const auto& [id, conn] : conns)
    if (conn->endsAtLocked(ends, ours)) return conn.get();
  return nullptr;
}

void Vif::closeLocked(const Error& why) {
  closed = true;
  auto ending = std::move(conns);
  conns.clear();
  for (auto& [id, conn] : ending) conn->endLocked(why);
  netif_remove(&nif);
}

}  // namespace lumaq::netstack
