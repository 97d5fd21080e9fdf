// Data latency through our WireGuard device while a flood of handshake initiations with a valid mac1 (what
// anyone who knows the device's public key can send) comes in, against the same latency without the flood,
// in one run. Two devices on loopback; the far one sends every packet back. The flood comes from a socket of
// its own at a fixed rate and never answers a cookie reply. Also the CPU the flood costs the process, the
// flooder's own thread left out.
//
//   handshake_flood_bench                          prints the figures for scripts/bench
//   HANDSHAKE_FLOOD_RATE=100000 handshake_flood_bench   another flood rate
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/random.h"
#include "wireguard/cookie.h"
#include "wireguard/core_pair.h"
#include "wireguard/device.h"

namespace {

using namespace lumaq;
using namespace lumaq::wg;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPings = 5000;         // round trips per phase, one at a time
constexpr auto kPingPatience = 1s;   // a round trip not back by then counts as lost
constexpr size_t kPingPayload = 64;  // bytes of each ping's inner payload
// Initiations a second, one at a time, evenly spread (the flooder waits for each by spinning, as a sleep
// would bunch them). Just below what one core's Diffie-Hellman work takes, where a device that does it on
// its data path does the most of it.
constexpr int kFloodPerSecond = 25000;
constexpr int kFloodBatch = 1;
constexpr auto kFloodCap = 120s;         // the flood ends with its phase, or at this cap
constexpr size_t kFloodMessages = 4096;  // distinct initiations, sent round and round
// Aims: the flood at most doubles the median round trip and costs at most one core.
constexpr double kLatencyAim = 2;
constexpr double kCoresAim = 1;

// HANDSHAKE_FLOOD_RATE=N floods at N initiations a second instead.
int floodRate() {
  const char* v = std::getenv("HANDSHAKE_FLOOD_RATE");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : kFloodPerSecond;
}

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double processCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// The near device: it sends the pings and takes the answers, each with its number in the payload.
class Pinger {
 public:
  std::function<void(std::span<const uint8_t>)> sink() {
    return [this](std::span<const uint8_t> p) {
      if (p.size() < 28) return;
      uint32_t seq;
      std::memcpy(&seq, p.data() + 20, sizeof seq);
      std::lock_guard l(mu_);
      answered_ = seq;
      cv_.notify_all();
    };
  }
  // Round-trip times in milliseconds of kPings pings; lost ones are left out and counted.
  std::vector<double> run(Device& dev, int& lost) {
    std::vector<double> rtts;
    lost = 0;
    for (uint32_t seq = 1; seq <= kPings; ++seq) {
      auto p = test::ipv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, kPingPayload);
      std::memcpy(p.data() + 20, &seq, sizeof seq);
      const auto start = Clock::now();
      dev.send(p);
      std::unique_lock l(mu_);
      if (!cv_.wait_for(l, kPingPatience, [&] { return answered_ == seq; })) {
        ++lost;
        continue;
      }
      rtts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return rtts;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint32_t answered_ = 0;
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// Initiations with random contents and a valid mac1 for the device's key: each costs the device the
// Diffie-Hellman step that finds its static key is nobody's, unless it asks for a cookie first.
std::vector<std::array<uint8_t, kInitiationSize>> floodMessages(const Key& devicePublic) {
  CookieGenerator macs;
  macs.init(devicePublic);
  std::vector<std::array<uint8_t, kInitiationSize>> out(kFloodMessages);
  for (auto& m : out) {
    randomBytes(std::span<uint8_t>(m));
    m[0] = static_cast<uint8_t>(MessageType::Initiation);
    m[1] = m[2] = m[3] = 0;
    macs.addMacs(m, Duration{});
  }
  return out;
}

struct Flood {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  double cpuSeconds = 0;  // the flooder thread's own
  std::thread thread;

  void start(uint16_t port, const Key& devicePublic) {
    thread = std::thread([this, port, msgs = floodMessages(devicePublic)] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      constexpr int kBatch = kFloodBatch;
      const auto interval = std::chrono::nanoseconds(1s) * kBatch / floodRate();
      std::vector<mmsghdr> hdrs(kBatch);
      std::vector<iovec> iovs(kBatch);
      const auto until = Clock::now() + kFloodCap;
      auto next = Clock::now();
      size_t at = 0;
      while (!stop && Clock::now() < until) {
        for (int i = 0; i < kBatch; ++i, at = (at + 1) % msgs.size()) {
          iovs[i] = iovec{const_cast<uint8_t*>(msgs[at].data()), msgs[at].size()};
          hdrs[i] = mmsghdr{};
          hdrs[i].msg_hdr.msg_name = &to;
          hdrs[i].msg_hdr.msg_namelen = sizeof to;
          hdrs[i].msg_hdr.msg_iov = &iovs[i];
          hdrs[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::sendmmsg(fd, hdrs.data(), kBatch, 0);
        if (n > 0) sent += static_cast<uint64_t>(n);
        next += interval;
        while (Clock::now() < next) {
        }
      }
      ::close(fd);
      cpuSeconds = threadCpuSeconds();
    });
  }
  void end() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

struct Phase {
  double p50 = 0, p99 = 0, cores = 0;
  int lost = 0;
};

Phase measure(Pinger& pinger, Device& dev, Flood* flood, const Key& devicePublic, uint16_t port) {
  if (flood) {
    flood->start(port, devicePublic);
    std::this_thread::sleep_for(500ms);  // the flood at full strength before the first ping
  }
  const double cpu0 = processCpuSeconds();
  const auto t0 = Clock::now();
  Phase ph;
  auto rtts = pinger.run(dev, ph.lost);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = processCpuSeconds() - cpu0;
  if (flood) {
    const uint64_t sentBefore = flood->sent;
    flood->end();
    cpu -= flood->cpuSeconds * (wall / (wall + 0.5));  // roughly its share of the phase
    fmt::print("  flood: {} initiations sent in all\n", sentBefore);
  }
  ph.p50 = percentile(rtts, 0.5);
  ph.p99 = percentile(rtts, 0.99);
  ph.cores = cpu / wall;
  return ph;
}

}  // namespace

int main() {
  struct Node {
    std::unique_ptr<Device> dev;
    Key key = generatePrivateKey();
  } near, far;
  Pinger pinger;
  Device* farDev = nullptr;
  // The far device sends each packet back with its addresses swapped.
  auto echo = [&farDev](std::span<const uint8_t> p) {
    if (p.size() < 20 || farDev == nullptr) return;
    std::vector<uint8_t> back(p.begin(), p.end());
    std::swap_ranges(back.begin() + 12, back.begin() + 16, back.begin() + 16);
    farDev->send(back);
  };
  for (auto [n, sink] : {std::pair{&near, pinger.sink()}, std::pair{&far, std::function(echo)}}) {
    auto d = Device::create(sink);
    if (!d) return fmt::print(stderr, "device: {}\n", d.error().text()), 1;
    n->dev = std::move(*d);
    if (auto ok = n->dev->ipcSet("private_key=" + hexOf(n->key.b) + "\n"); !ok)
      return fmt::print(stderr, "{}\n", ok.error().text()), 1;
    if (auto ok = n->dev->up(); !ok) return fmt::print(stderr, "up: {}\n", ok.error().text()), 1;
  }
  farDev = far.dev.get();
  auto peer = [](const Node& n, const char* inner) {
    return fmt::format("public_key={}\nreplace_allowed_ips=true\nallowed_ip={}/32\nendpoint=127.0.0.1:{}\n",
                       hexOf(publicKeyOf(n.key).b), inner, n.dev->listenPort());
  };
  if (!near.dev->ipcSet(peer(far, "10.0.0.2")) || !far.dev->ipcSet(peer(near, "10.0.0.1")))
    return fmt::print(stderr, "peers refused\n"), 1;
  const Key nearPublic = publicKeyOf(near.key);

  int warmLost = 0;
  (void)pinger.run(*near.dev, warmLost);  // the session made, caches warm
  const Phase quiet = measure(pinger, *near.dev, nullptr, nearPublic, near.dev->listenPort());
  Flood flood;
  const Phase flooded = measure(pinger, *near.dev, &flood, nearPublic, near.dev->listenPort());
  const double floodCores = std::max(0.0, flooded.cores - quiet.cores);

  fmt::print("Round trips through the device, {} one at a time (ms), and under {} initiations/s with a valid mac1\n",
             kPings, floodRate());
  fmt::print("  quiet  : p50 {:.3f}  p99 {:.3f}  lost {}  ({:.2f} cores)\n", quiet.p50, quiet.p99, quiet.lost,
             quiet.cores);
  fmt::print("  flooded: p50 {:.3f}  p99 {:.3f}  lost {}  ({:.2f} cores, {:.2f} more than quiet)\n", flooded.p50,
             flooded.p99, flooded.lost, flooded.cores, floodCores);
  const DropCounts drops = near.dev->drops();
  fmt::print("  the device's drops: CookieRequired {}  BadTag {}\n", drops[Drop::CookieRequired], drops[Drop::BadTag]);
  fmt::print("figure ratio flood_rtt_p50_ms {:.4f} {:.4f} {:g}\n", flooded.p50, quiet.p50, kLatencyAim);
  fmt::print("figure ratio flood_rtt_p99_ms {:.4f} {:.4f} 0\n", flooded.p99, quiet.p99);
  fmt::print("figure bound flood_cores {:.3f} 0 {:g}\n", floodCores, kCoresAim);
  fmt::print("figure bound flood_lost_pings {} 0 0\n", flooded.lost);
  return 0;
}
