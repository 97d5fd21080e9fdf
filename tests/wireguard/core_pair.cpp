/*
 * Builds the pair of cores and carries their traffic in memory. SetUp gives each side an address
 * and makes it the other's peer; pump then moves queued datagrams back and forth until both
 * outboxes are empty, while take and deliver let a test handle single datagrams itself. Decrypted
 * packets end up in each side's delivered list and refusals in dropped.
 */
#include "wireguard/core_pair.h"

#include <fmt/format.h>

namespace lumaq::wg::test {

std::vector<uint8_t> ipv4Packet(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, size_t payloadSize,
                                uint8_t fill) {
  std::vector<uint8_t> p(20 + payloadSize, fill);
  const size_t total = p.size();
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[4] = p[5] = p[6] = p[7] = 0;
  p[8] = 64;
  p[9] = 17;
  p[10] = p[11] = 0;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += uint32_t{p[i]} << 8 | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<uint8_t>(~sum >> 8);
  p[11] = static_cast<uint8_t>(~sum);
  return p;
}

namespace {

void configure(Side& self, Side& other) {
  self.core.setPrivateKey(self.privateKey);
  self.peer = self.core.addPeer(publicKeyOf(other.privateKey));
  ASSERT_NE(self.peer, nullptr);
  self.peer->endpoint = other.endpoint;
  self.core.allowedIps().insert(
      *Prefix::parse(fmt::format("{}.{}.{}.{}/32", other.inner[0], other.inner[1], other.inner[2], other.inner[3])),
      self.peer);
}

}  // namespace

void WgCorePair::SetUp() {
  a.endpoint = Endpoint::ipv4({127, 0, 0, 1}, 1001);
  b.endpoint = Endpoint::ipv4({127, 0, 0, 2}, 1002);
  a.inner = {10, 0, 0, 1};
  b.inner = {10, 0, 0, 2};
  // Both endpoints and inner addresses must be set by now, because configure copies them from the
  // other side.
  configure(a, b);
  configure(b, a);
}

// Rebuilds both sides in place instead of assigning new ones: each core's load callback holds its
// Side's address, and so may references in a test.
void WgCorePair::fresh() {
  std::destroy_at(&a);
  std::construct_at(&a);
  std::destroy_at(&b);
  std::construct_at(&b);
  now = Now{1000s, 1'700'000'000s};
  aLinkUp = bLinkUp = true;
  datagramsAtoB = datagramsBtoA = 0;
  typesAtoB.clear();
  typesBtoA.clear();
  SetUp();
}

std::vector<std::vector<uint8_t>> WgCorePair::take(Side& s) {
  std::vector<std::vector<uint8_t>> d;
  for (const auto& g : s.out.datagrams()) {
    auto bytes = s.out.bytesOf(g);
    d.emplace_back(bytes.begin(), bytes.end());
  }
  // Clearing the outbox discards packets as well as datagrams, so the decrypted packets are saved
  // first.
  for (const auto& p : s.out.packets()) {
    auto bytes = s.out.bytesOf(p);
    s.delivered.emplace_back(bytes.begin(), bytes.end());
  }
  s.out.clear();
  return d;
}

void WgCorePair::deliver(Side& to, Bytes datagram, const Endpoint& from) {
  if (auto why = to.core.receive(datagram, from, now, to.out)) to.dropped.push_back(*why);
}

void WgCorePair::pump() {
  constexpr int kMaxRounds = 100;
  for (int round = 0; round < kMaxRounds; ++round) {
    // Copy first: receiving writes into the receiver's outbox.
    std::vector<std::pair<Endpoint, std::vector<uint8_t>>> fromA, fromB;
    for (const auto& g : a.out.datagrams())
      fromA.emplace_back(g.to, std::vector(a.out.bytesOf(g).begin(), a.out.bytesOf(g).end()));
    for (const auto& g : b.out.datagrams())
      fromB.emplace_back(g.to, std::vector(b.out.bytesOf(g).begin(), b.out.bytesOf(g).end()));
    for (Side* s : {&a, &b})
      for (const auto& p : s->out.packets())
        s->delivered.emplace_back(s->out.bytesOf(p).begin(), s->out.bytesOf(p).end());
    a.out.clear();
    b.out.clear();
    if (fromA.empty() && fromB.empty()) return;
    for (auto& [to, d] : fromA) {
      typesAtoB.push_back(static_cast<MessageType>(d[0]));
      // Counted before the link check, so datagrams lost on a downed link show up in the counts
      // and types too.
      ++datagramsAtoB;
      if (aLinkUp && to == b.endpoint) deliver(b, d, a.endpoint);
    }
    for (auto& [to, d] : fromB) {
      typesBtoA.push_back(static_cast<MessageType>(d[0]));
      ++datagramsBtoA;
      if (bLinkUp && to == a.endpoint) deliver(a, d, b.endpoint);
    }
  }
  FAIL() << "the cores kept talking";
}

}  // namespace lumaq::wg::test
