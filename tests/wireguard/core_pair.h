#pragma once
// Two protocol cores joined in memory: a (inner 10.0.0.1) and b (10.0.0.2),
// each the other's only peer. Datagrams go where their endpoint says, so a
// wrong endpoint shows as loss. The clock is the test's own.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <vector>

#include "wireguard/core.h"
#include "wireguard/messages.h"

namespace lumaq::wg {

// A failed expectation names the reason.
inline void PrintTo(Drop reason, std::ostream* os) { *os << dropName(reason); }

}  // namespace lumaq::wg

namespace lumaq::wg::test {

using namespace std::chrono_literals;

// An IPv4 packet from src to dst with payloadSize bytes after its header.
std::vector<uint8_t> ipv4Packet(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, size_t payloadSize,
                                uint8_t fill = 0xab);

struct Side {
  bool underLoad = false;
  Core core{[this] { return underLoad; }};
  Key privateKey = generatePrivateKey();
  Endpoint endpoint;
  std::array<uint8_t, 4> inner{};
  Outbox out;
  std::vector<std::vector<uint8_t>> delivered;
  std::vector<Drop> dropped;  // what it refused of the datagrams pumped to it
  PeerState* peer = nullptr;  // the other side, as this side sees it
};

class WgCorePair : public ::testing::Test {
 protected:
  void SetUp() override;
  // A new pair, for each case of a table.
  void fresh();

  void advance(Duration d) {
    now.mono += d;
    now.wall += d;
  }
  // Delivers what both sides want to send until neither does (bounded).
  // Datagrams of a side whose link is down are lost.
  void pump();
  void deliver(Side& to, Bytes datagram, const Endpoint& from);
  // Runs both sides' timers, then pumps.
  void tick() {
    a.core.updateTimers(now, a.out);
    b.core.updateTimers(now, b.out);
    pump();
  }
  // Steps the clock by `step` until `total` has passed, ticking each time.
  void run(Duration total, Duration step = 1s) {
    for (Duration t{}; t < total; t += step) {
      advance(step);
      tick();
    }
  }
  void handshake() {
    a.core.sendKeepalive(*a.peer, now, a.out);
    pump();
  }
  std::vector<uint8_t> packetFrom(const Side& s, size_t payload = 100) {
    const Side& other = &s == &a ? b : a;
    return ipv4Packet(s.inner, other.inner, payload);
  }
  // The datagrams one side has queued, taken out of its outbox.
  std::vector<std::vector<uint8_t>> take(Side& s);

  Now now{1000s, 1'700'000'000s};
  Side a, b;
  bool aLinkUp = true, bLinkUp = true;
  int datagramsAtoB = 0, datagramsBtoA = 0;
  std::vector<MessageType> typesAtoB, typesBtoA;
};

}  // namespace lumaq::wg::test
