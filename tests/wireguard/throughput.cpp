// Bulk transfer between two devices on loopback, against two yardsticks
// measured in the same run: the cores alone in memory (the crypto ceiling)
// and plain UDP datagrams of the same size on loopback (the socket floor).
// Prints the rates; asserts nothing.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/random.h"
#include "wireguard/core_pair.h"
#include "wireguard/device.h"
#include "wireguard/udp.h"

using namespace lumaq;
using namespace lumaq::wg;
using namespace std::chrono_literals;

namespace {

constexpr size_t kPacket = 1420;
constexpr auto kDuration = 2s;
// Packets sent between two looks at the clock, so that reading it costs little per packet.
constexpr int kBurst = 256;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Encrypt on one core, decrypt on the other, one thread, no sockets.
double coresInMemory() {
  Core a, b;
  const Key ka = generatePrivateKey(), kb = generatePrivateKey();
  a.setPrivateKey(ka);
  b.setPrivateKey(kb);
  PeerState* pa = a.addPeer(publicKeyOf(kb));
  PeerState* pb = b.addPeer(publicKeyOf(ka));
  // No socket is involved: the loops below pass these addresses to receive() as the sender's, so
  // both must be set.
  pa->endpoint = Endpoint::ipv4({127, 0, 0, 2}, 2);
  pb->endpoint = Endpoint::ipv4({127, 0, 0, 1}, 1);
  a.allowedIps().insert(*Prefix::parse("10.0.0.2/32"), pa);
  b.allowedIps().insert(*Prefix::parse("10.0.0.1/32"), pb);
  // The time stands still for the whole run, so the cores see none pass however long the loop
  // takes.
  Now now{1000s, 1'700'000'000s};
  Outbox ao, bo;
  // Carries the handshake by hand. The initiation and the response cross in the first round and
  // the packet waiting for them in the second, so four rounds leave room to spare. Each outbox is
  // cleared once delivered, or its datagrams would be delivered again.
  auto exchange = [&] {
    for (int i = 0; i < 4; ++i) {
      for (const auto& d : ao.datagrams()) b.receive(ao.bytesOf(d), *pb->endpoint, now, bo);
      ao.clear();
      for (const auto& d : bo.datagrams()) a.receive(bo.bytesOf(d), *pa->endpoint, now, ao);
      bo.clear();
    }
  };
  const auto packet = test::ipv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, kPacket - 20);
  a.send(packet, now, ao);
  exchange();
  uint64_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  while (secondsSince(start) < kDuration.count()) {
    for (int i = 0; i < kBurst; ++i) a.send(packet, now, ao);
    for (const auto& d : ao.datagrams()) b.receive(ao.bytesOf(d), *pb->endpoint, now, bo);
    // Only what b decrypted counts. Anything b answers is cleared below without reaching a.
    for (const auto& p : bo.packets()) bytes += bo.bytesOf(p).size();
    ao.clear();
    bo.clear();
  }
  // Divides by the time really spent, since the last burst may run past kDuration.
  return bytes / secondsSince(start);
}

// One sendto per datagram, a reader thread draining with recvmmsg.
double plainUdp() {
  auto tx = bindUdp(0, 0), rx = bindUdp(0, 0);
  if (!tx || !rx) return 0;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> got{0};
  std::thread reader([&] {
    BatchReceiver r;
    while (!stop) {
      const size_t n = r.receive(rx->v4.get());
      for (size_t i = 0; i < n; ++i) got += r.datagram(i).size();
      if (n == 0) std::this_thread::yield();
    }
  });
  sockaddr_storage to{};
  const socklen_t len = Endpoint::ipv4({127, 0, 0, 1}, rx->port).toSockaddr(to);
  // As large as a packet with the transport header and tag around it, so that the sockets carry a
  // load like that of sealed packets.
  std::vector<uint8_t> d(kPacket + kTransportMinSize, 0);
  const auto start = std::chrono::steady_clock::now();
  while (secondsSince(start) < kDuration.count())
    for (int i = 0; i < kBurst; ++i)
      (void)::sendto(tx->v4.get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), len);
  // Lets the reader drain what is still queued in the socket before it is told to stop.
  std::this_thread::sleep_for(100ms);
  stop = true;
  reader.join();
  // Counts only the packet's share of each datagram, so that the rate compares with the inner
  // bytes counted elsewhere. Datagrams lost on the way are not counted.
  return got * double(kPacket) / double(d.size()) / secondsSince(start);
}

// Sends bursts through a and counts what b delivers. A failed setup step returns 0, which is
// printed as a rate of 0.
double devices() {
  // Declared before the devices so that it outlives them: b's callback holds a reference to it.
  std::atomic<uint64_t> received{0};
  auto a = Device::create([](std::span<const uint8_t>) {});
  // Relaxed order is enough for a plain sum. The empty span that ends a burst adds 0.
  auto b = Device::create([&](std::span<const uint8_t> p) { received.fetch_add(p.size(), std::memory_order_relaxed); });
  if (!a || !b) return 0;
  const Key ka = generatePrivateKey(), kb = generatePrivateKey();
  if (!(*a)->ipcSet("private_key=" + hexOf(ka.b) + "\n") || !(*b)->ipcSet("private_key=" + hexOf(kb.b) + "\n"))
    return 0;
  if (!(*a)->up() || !(*b)->up()) return 0;
  auto peer = [](const Key& k, const char* inner, uint16_t port) {
    return fmt::format("public_key={}\nallowed_ip={}/32\nendpoint=127.0.0.1:{}\n", hexOf(publicKeyOf(k).b), inner,
                       port);
  };
  // Peers are set after up(), since each needs the port the other is then listening on.
  if (!(*a)->ipcSet(peer(kb, "10.0.0.2", (*b)->listenPort())) ||
      !(*b)->ipcSet(peer(ka, "10.0.0.1", (*a)->listenPort())))
    return 0;
  const auto packet = test::ipv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, kPacket - 20);
  (*a)->send(packet);
  // Waits up to 100 times 20 ms, two seconds, for the first packet, so that the handshake is done
  // before timing starts.
  for (int i = 0; i < 100 && received == 0; ++i) std::this_thread::sleep_for(20ms);
  if (received == 0) return 0;
  received = 0;
  const auto start = std::chrono::steady_clock::now();
  while (secondsSince(start) < kDuration.count())
    for (int i = 0; i < kBurst; ++i) (*a)->send(packet);
  std::this_thread::sleep_for(100ms);
  return received.load() / secondsSince(start);
}

}  // namespace

int main() {
  // These run in order, one after another, so the measurements do not compete for the processor.
  const double core = coresInMemory(), udp = plainUdp(), dev = devices();
  std::printf("inner bytes per second, %zu-byte packets:\n", kPacket);
  std::printf("  cores in memory (encrypt + decrypt, one thread): %8.1f MB/s\n", core / 1e6);
  std::printf("  plain UDP on loopback:                          %8.1f MB/s\n", udp / 1e6);
  std::printf("  two devices on loopback:                        %8.1f MB/s (%.2f Gbit/s), %.2f of plain UDP\n",
              dev / 1e6, dev * 8 / 1e9, udp > 0 ? dev / udp : 0.0);
  return 0;
}
