// Arbitrary datagrams against a core with one peer and a live session. No
// input may crash it, and none that is not authentic may change the peer:
// its endpoint, sessions, counters and handshake state stay as they were,
// and the core says why it dropped it.
//
// The first byte picks the form: 0 sends the rest as it is; 1 to 4 flip bits
// of a real message of the session (an initiation, a response, a keepalive,
// a data packet; all already seen, so even unflipped they are replays).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "wireguard/core.h"

using namespace lumaq::wg;
using namespace std::chrono_literals;

namespace {

struct World {
  Core a, b;  // b is the core under test
  Endpoint aAt = Endpoint::ipv4({127, 0, 0, 1}, 1001);
  Endpoint bAt = Endpoint::ipv4({127, 0, 0, 2}, 1002);
  Endpoint stranger = Endpoint::ipv4({127, 0, 0, 99}, 9999);
  Now now{1000s, 1'700'000'000s};
  PeerState* peerOfB = nullptr;
  std::vector<std::vector<uint8_t>> seen;
  Outbox out;

  World() {
    const Key ka = generatePrivateKey(), kb = generatePrivateKey();
    a.setPrivateKey(ka);
    b.setPrivateKey(kb);
    PeerState* pa = a.addPeer(publicKeyOf(kb));
    peerOfB = b.addPeer(publicKeyOf(ka));
    pa->endpoint = bAt;
    peerOfB->endpoint = aAt;
    a.allowedIps().insert(*Prefix::parse("10.0.0.2/32"), pa);
    b.allowedIps().insert(*Prefix::parse("10.0.0.1/32"), peerOfB);

    Outbox ao, bo;
    a.sendKeepalive(*pa, now, ao);  // the initiation
    keep(ao, &bo, aAt);
    keep(bo, &ao, bAt);  // the response; a answers with a keepalive
    keep(ao, &bo, aAt);
    std::vector<uint8_t> packet(60, 0);
    packet[0] = 0x45;
    packet[3] = 60;
    packet[12] = 10, packet[15] = 1, packet[16] = 10, packet[19] = 2;
    a.send(packet, now, ao);
    keep(ao, &bo, aAt);
    if (seen.size() != 4 || !peerOfB->keypairs.current) std::abort();
    now.mono += 1s;
    now.wall += 1s;
  }

  // Records what `from` sent and delivers it to the other side.
  void keep(Outbox& from, Outbox* to, const Endpoint& sender) {
    std::vector<std::vector<uint8_t>> d;
    for (const auto& g : from.datagrams()) d.emplace_back(from.bytesOf(g).begin(), from.bytesOf(g).end());
    from.clear();
    for (auto& x : d) {
      seen.push_back(x);
      (sender == aAt ? b : a).receive(x, sender, now, *to);
    }
  }
};

struct Snapshot {
  std::optional<Endpoint> endpoint;
  const Keypair *previous, *current, *next;
  uint64_t rx, tx;
  HandshakeState state;
  Tai64n lastTimestamp;
  std::optional<Duration> lastHandshake;
  size_t staged;

  explicit Snapshot(const PeerState& p)
      : endpoint(p.endpoint),
        previous(p.keypairs.previous.get()),
        current(p.keypairs.current.get()),
        next(p.keypairs.next.get()),
        rx(p.rxBytes),
        tx(p.txBytes),
        state(p.handshake.state),
        lastTimestamp(p.handshake.lastTimestamp),
        lastHandshake(p.lastHandshakeWall),
        staged(p.staged.size()) {}
  bool operator==(const Snapshot&) const = default;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  if (size == 0) return 0;
  std::vector<uint8_t> d;
  const uint8_t form = data[0] % 5;
  if (form == 0) {
    d.assign(data + 1, data + size);
  } else {
    d = w.seen[form - 1];
    for (size_t i = 1; i < size; ++i) {
      if (i - 1 < d.size())
        d[i - 1] ^= data[i];
      else
        d.push_back(data[i]);
    }
  }
  const Snapshot before(*w.peerOfB);
  const auto dropped = w.b.receive(d, w.stranger, w.now, w.out);
  if (!dropped || !(Snapshot(*w.peerOfB) == before) || !w.out.empty()) std::abort();
  return 0;
}
