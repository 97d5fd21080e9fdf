/*
 * Sends UDP datagrams between two loopback sockets and tries to bind one port twice, for IPv4 and
 * for IPv6. The system chooses the first port, and the tests go on with the number that bindUdp
 * returns. In the round trip a UdpSender queues datagrams and flushes them through one socket; a
 * UdpReceiver takes them in batches from the other, and the Poller waits only when a receive comes
 * back empty.
 */
#include "platform/udp.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <string>

#include "platform/poller.h"

namespace lumaq::platform {
namespace {

constexpr int kPatienceMs = 10000;  // an upper bound for the machine's stalls, not a timing
constexpr UdpLimits kLimits{16, 2048, 5, 4};

struct Family {
  const char* name;
  int family;
  const char* loopback;
};

class Udp : public ::testing::TestWithParam<Family> {};

// Takes the port in host order and sets len to the size of the family's own structure, not of the
// larger sockaddr_storage.
sockaddr_storage loopbackTo(const Family& f, uint16_t port, socklen_t& len) {
  sockaddr_storage sa{};
  if (f.family == AF_INET) {
    auto& s4 = reinterpret_cast<sockaddr_in&>(sa);
    s4.sin_family = AF_INET;
    s4.sin_port = htons(port);
    inet_pton(AF_INET, f.loopback, &s4.sin_addr);
    len = sizeof s4;
  } else {
    auto& s6 = reinterpret_cast<sockaddr_in6&>(sa);
    s6.sin6_family = AF_INET6;
    s6.sin6_port = htons(port);
    inet_pton(AF_INET6, f.loopback, &s6.sin6_addr);
    len = sizeof s6;
  }
  return sa;
}

uint16_t portOf(const sockaddr_storage& sa) {
  return ntohs(sa.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(sa).sin_port
                                       : reinterpret_cast<const sockaddr_in6&>(sa).sin6_port);
}

std::string text(std::span<const uint8_t> d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

// Lone datagrams and, where the system cuts runs up, a run: every datagram arrives whole, once, from the
// sender's port, across more batches than one receive takes.
TEST_P(Udp, BatchesRoundTripOnLoopback) {
  const Family f = GetParam();
  auto a = openUdp(f.family, 1 << 20);
  auto b = openUdp(f.family, 1 << 20);
  ASSERT_TRUE(a && b);
  auto portA = bindUdp(a->get(), f.family, 0);
  auto portB = bindUdp(b->get(), f.family, 0);
  // Only a missing address skips the test; any other bind failure reaches the assertion below.
  if (!portA && portA.error() == std::errc::address_not_available) GTEST_SKIP() << "no IPv6 here";
  ASSERT_TRUE(portA && portB) << (portA ? portB.error() : portA.error()).message();
  EXPECT_NE(*portA, 0);
  EXPECT_NE(*portA, *portB);

  socklen_t toLen = 0;
  const sockaddr_storage to = loopbackTo(f, *portB, toLen);
  UdpSender sender(kLimits);
  std::vector<std::string> lone;
  // Counts how often each text is still due. Every lone datagram ends in its own number, so no two
  // are alike: the first is "a0", the last 1444 letters and "39".
  std::map<std::string, int> wanted;
  for (int i = 0; i < 40; ++i)
    lone.push_back(std::string(static_cast<size_t>(1 + i * 37), static_cast<char>('a' + i % 26)) + std::to_string(i));
  const std::string run = std::string(300, 'x') + std::string(300, 'y') + std::string(120, 'z');
  size_t sent = 0;
  for (const auto& d : lone) {
    if (sender.full()) sender.flush(a->get());
    sender.add({reinterpret_cast<const uint8_t*>(d.data()), d.size()}, 0, to, toLen);
    ++wanted[d];
    ++sent;
  }
  if (sender.full()) sender.flush(a->get());
  // The 720 bytes go in as one run with a piece size of 300, so they must arrive as 300, 300 and
  // 120 bytes.
  sender.add({reinterpret_cast<const uint8_t*>(run.data()), run.size()}, 300, to, toLen);
  for (const auto& piece : {run.substr(0, 300), run.substr(300, 300), run.substr(600)}) ++wanted[piece];
  sent += 3;
  sender.flush(a->get());

  Poller poller = Poller::create().value();
  ASSERT_FALSE(poller.add(b->get(), 1, Trigger::Readable));
  UdpReceiver receiver(kLimits);
  size_t got = 0, batches = 0;
  while (got < sent) {
    size_t n = receiver.receive(b->get());
    if (n == 0) {
      // A timeout or a failed wait counts as 0 events and ends the test, so a lost datagram cannot
      // keep the loop going.
      std::array<PollEvent, 1> ev{};
      ASSERT_EQ(poller.wait(ev, kPatienceMs).value_or(0), 1u) << "received " << got << " of " << sent;
      continue;
    }
    ASSERT_LE(n, kLimits.batch);
    ++batches;
    for (size_t i = 0; i < n; ++i) {
      const std::string d = text(receiver.datagram(i));
      EXPECT_EQ(portOf(receiver.source(i)), *portA);
      EXPECT_EQ(receiver.source(i).ss_family, f.family);
      // A text never sent starts at 0 in the map and a repeated one is already down to 0, so both
      // fail here.
      EXPECT_GT(wanted[d]--, 0) << "unexpected or repeated datagram of " << d.size() << " bytes";
    }
    got += n;
  }
  EXPECT_EQ(got, sent);
  EXPECT_GE(batches, sent / kLimits.batch);
  EXPECT_EQ(receiver.receive(b->get()), 0u);  // nothing more, and no waiting for it
}

TEST_P(Udp, BoundPortIsNotTakenTwice) {
  const Family f = GetParam();
  auto a = openUdp(f.family, 1 << 16);
  ASSERT_TRUE(a);
  // The first socket stays open until the test ends, so its port is still held when the second
  // bind asks for it.
  auto port = bindUdp(a->get(), f.family, 0);
  if (!port) GTEST_SKIP() << port.error().message();
  auto b = openUdp(f.family, 1 << 16);
  ASSERT_TRUE(b);
  auto clash = bindUdp(b->get(), f.family, *port);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error(), std::errc::address_in_use) << clash.error().message();
}

// The lambda's text ends each test's name, as in Loopback/Udp.BoundPortIsNotTakenTwice/IPv6.
INSTANTIATE_TEST_SUITE_P(Loopback, Udp,
                         ::testing::Values(Family{"IPv4", AF_INET, "127.0.0.1"}, Family{"IPv6", AF_INET6, "::1"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumaq::platform
