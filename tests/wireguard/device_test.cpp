#include "wireguard/device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

#include "base/random.h"
#include "wireguard/core_pair.h"

namespace lumaq::wg {

namespace {

using namespace std::chrono_literals;
// Generous: loopback answers in microseconds, but test machines stall.
constexpr auto kPatience = 10s;

// Packets a device delivered, waited for from the test's thread, and the marks that end its bursts.
class Inbox {
 public:
  std::function<void(std::span<const uint8_t>)> sink() {
    return [this](std::span<const uint8_t> p) {
      std::lock_guard l(mu_);
      if (p.empty()) {
        unmarked_ = 0;
      } else {
        packets_.emplace_back(p.begin(), p.end());
        ++unmarked_;
      }
      cv_.notify_all();
    };
  }
  // True once every packet delivered so far has been followed by a burst's end.
  bool burstsEnded() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kPatience, [&] { return unmarked_ == 0; });
  }
  std::optional<std::vector<uint8_t>> next() {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, kPatience, [&] { return !packets_.empty(); })) return std::nullopt;
    auto p = std::move(packets_.front());
    packets_.pop_front();
    return p;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> packets_;
  size_t unmarked_ = 0;
};

struct Node {
  Inbox inbox;
  std::unique_ptr<Device> dev;
  Key key = generatePrivateKey();
  std::string pub = hexOf(publicKeyOf(key).b);
};

class WgLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Node* n : {&a, &b}) {
      auto d = Device::create(n->inbox.sink());
      ASSERT_TRUE(d) << d.error().text();
      n->dev = std::move(*d);
      ASSERT_TRUE(n->dev->ipcSet("private_key=" + hexOf(n->key.b) + "\n"));
      ASSERT_TRUE(n->dev->up());
      ASSERT_NE(n->dev->listenPort(), 0);
    }
    ASSERT_TRUE(a.dev->ipcSet(peerText(b, "10.0.0.2")));
    ASSERT_TRUE(b.dev->ipcSet(peerText(a, "10.0.0.1")));
  }
  static std::string peerText(const Node& n, const char* inner) {
    return fmt::format("public_key={}\nreplace_allowed_ips=true\nallowed_ip={}/32\nendpoint=127.0.0.1:{}\n", n.pub,
                       inner, n.dev->listenPort());
  }
  // Sends one packet from `from` and expects exactly it at `to`.
  void roundTrip(Node& from, Node& to, std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, size_t size) {
    const auto p = test::ipv4Packet(src, dst, size);
    from.dev->send(p);
    auto got = to.inbox.next();
    ASSERT_TRUE(got) << "nothing arrived";
    EXPECT_EQ(*got, p);
  }

  Node a, b;
};

}  // namespace

TEST_F(WgLoopback, PacketsBothWays) {
  roundTrip(a, b, {10, 0, 0, 1}, {10, 0, 0, 2}, 100);
  roundTrip(b, a, {10, 0, 0, 2}, {10, 0, 0, 1}, 1380);
  for (int i = 0; i < 50; ++i) roundTrip(a, b, {10, 0, 0, 1}, {10, 0, 0, 2}, static_cast<size_t>(i * 17));

  const std::string got = a.dev->ipcGet();
  EXPECT_NE(got.find(fmt::format("listen_port={}\n", a.dev->listenPort())), std::string::npos) << got;
  EXPECT_NE(got.find("public_key=" + b.pub + "\n"), std::string::npos);
  EXPECT_EQ(got.find("last_handshake_time_sec=0\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("tx_bytes=0\n"), std::string::npos) << got;
}

// A burst leaves in batches, runs of equal datagrams as one segmented send;
// every packet must still arrive whole and in order.
TEST_F(WgLoopback, BurstArrivesWholeAndInOrder) {
  roundTrip(a, b, {10, 0, 0, 1}, {10, 0, 0, 2}, 64);
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 100; ++i) {
    const size_t size = i % 10 == 9 ? 200 + i : 1000;  // shorter ones end runs
    sent.push_back(test::ipv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, size, static_cast<uint8_t>(i)));
    a.dev->send(sent.back());
  }
  for (const auto& p : sent) {
    auto got = b.inbox.next();
    ASSERT_TRUE(got) << "lost after " << (&p - sent.data()) << " packets";
    EXPECT_EQ(*got, p);
  }
  // The stack holds received bytes back until a burst ends: a burst left open would stall its connections.
  EXPECT_TRUE(b.inbox.burstsEnded());
}

TEST_F(WgLoopback, ListenPortChangeRebinds) {
  roundTrip(a, b, {10, 0, 0, 1}, {10, 0, 0, 2}, 64);
  const uint16_t old = a.dev->listenPort();
  // A port the system just handed out is very likely free again.
  auto probe = bindUdp(0, 0);
  ASSERT_TRUE(probe);
  const uint16_t port = probe->port;
  *probe = UdpSockets{};
  ASSERT_TRUE(a.dev->ipcSet(fmt::format("listen_port={}\n", port)));
  EXPECT_EQ(a.dev->listenPort(), port);
  EXPECT_NE(a.dev->listenPort(), old);
  // b learns a's new address from a's next authenticated packet.
  roundTrip(a, b, {10, 0, 0, 1}, {10, 0, 0, 2}, 64);
  roundTrip(b, a, {10, 0, 0, 2}, {10, 0, 0, 1}, 64);
}

// What the core refuses is counted by reason, from the network and from the stack alike.
TEST_F(WgLoopback, DropsAreCountedByReason) {
  roundTrip(a, b, {10, 0, 0, 1}, {10, 0, 0, 2}, 64);
  a.dev->send(test::ipv4Packet({10, 0, 0, 1}, {10, 0, 0, 3}, 64));
  EXPECT_EQ(a.dev->drops()[Drop::NoRoute], 1u);

  auto stranger = bindUdp(0, 0);
  ASSERT_TRUE(stranger) << stranger.error().text();
  Outbox junk;
  std::ranges::fill(junk.addDatagram(Endpoint::ipv4({127, 0, 0, 1}, b.dev->listenPort()), 3), 0xee);
  BatchSender().send(*stranger, junk);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (b.dev->drops().total() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  const DropCounts drops = b.dev->drops();
  EXPECT_EQ(drops[Drop::Malformed], 1u);
  EXPECT_EQ(drops.total(), 1u);
}

TEST_F(WgLoopback, CloseIsFinalAndIdempotent) {
  roundTrip(a, b, {10, 0, 0, 1}, {10, 0, 0, 2}, 64);
  a.dev->close();
  a.dev->close();
  a.dev->send(test::ipv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, 64));
  EXPECT_FALSE(a.dev->up());
  EXPECT_FALSE(a.dev->ipcSet("listen_port=1\n"));
  EXPECT_EQ(a.dev->ipcGet().find("private_key="), std::string::npos);
}

TEST(WgDevice, RefusedConfigurationIsAnError) {
  auto d = Device::create([](std::span<const uint8_t>) {});
  ASSERT_TRUE(d);
  auto r = (*d)->ipcSet("private_key=nothex\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to set private_key: invalid key");
}

}  // namespace lumaq::wg
