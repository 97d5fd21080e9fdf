// Bulk download through our Tunnel against the same download through
// wireguard-go and the kernel's TCP (curl in a client namespace), in the same
// run and from the same node; with our peak memory and the sealing ceiling.
#include <sodium.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>

#include "base/inner_addr.h"
#include "interop/http_fd.h"
#include "interop/wg_node.h"
#include "tunnel/keys.h"
#include "tunnel/tunnel.h"

namespace lumaq {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kBulkBytes = 256ull << 20;
constexpr double kMB = 1e6;
constexpr int kIoLimitSeconds = 60;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// User and system time of this process, all threads, in seconds.
double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  const auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

struct Rate {
  double mbPerSecond = 0;
  double cores = 0;  // our CPU time over the wall time of the download
};

// Megabytes per second that ChaCha20-Poly1305 seals full-size inner packets on one core.
double sealingRate() {
  constexpr size_t kPacket = 1420;
  std::vector<uint8_t> plain(kPacket, 0x5a), sealed(kPacket + crypto_aead_chacha20poly1305_IETF_ABYTES);
  uint8_t key[crypto_aead_chacha20poly1305_IETF_KEYBYTES] = {1};
  uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES] = {};
  uint64_t bytes = 0;
  const auto start = Clock::now();
  for (uint64_t counter = 0; Clock::now() - start < std::chrono::seconds(1); ++counter) {
    for (int i = 0; i < 256; ++i) {
      std::memcpy(nonce + 4, &counter, sizeof counter);
      crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), nullptr, plain.data(), plain.size(), nullptr, 0,
                                                nullptr, nonce, key);
      bytes += kPacket;
    }
  }
  return static_cast<double>(bytes) / kMB / seconds(Clock::now() - start);
}

Result<Rate> downloadThroughTunnel(tunnel::Tunnel& tn, uint64_t size) {
  auto conn = tn.DialContext(Context().withTimeout(std::chrono::seconds(5)), "tcp", "10.89.0.1:80");
  if (!conn) return std::unexpected(conn.error());
  interop::limitIo(conn->get(), kIoLimitSeconds);
  const auto start = Clock::now();
  const double cpuStart = cpuSeconds();
  if (auto s = interop::writeAll(conn->get(), fmt::format("GET /bulk?bytes={} HTTP/1.1\r\nHost: node\r\n\r\n", size));
      !s) {
    return std::unexpected(s.error());
  }
  auto answer = interop::readAnswer(conn->get(), [](std::span<const uint8_t>) {});
  if (!answer) return std::unexpected(answer.error());
  if (answer->length != size) return failf("got {} of {} bytes", answer->length, size);
  const double wall = seconds(Clock::now() - start);
  return Rate{static_cast<double>(size) / kMB / wall, (cpuSeconds() - cpuStart) / wall};
}

Result<double> downloadThroughKernel(interop::NodeNamespace& client, uint64_t size) {
  auto out = client.exec({"curl", "-sS", "--max-time", std::to_string(kIoLimitSeconds), "-o", "/dev/null", "-w",
                          "%{size_download} %{time_total}", fmt::format("http://10.89.0.1/bulk?bytes={}", size)});
  if (!out) return std::unexpected(out.error());
  uint64_t got = 0;
  double secs = 0;
  if (std::sscanf(out->c_str(), "%lu %lf", &got, &secs) != 2 || got != size || secs <= 0) {
    return failf("curl: {}", *out);
  }
  return static_cast<double>(size) / kMB / secs;
}

Status run() {
  if (auto why = interop::whyNotRunnable(); !why.empty()) return fail("tunnel_bench " + why);
  if (sodium_init() < 0) return fail("libsodium did not start");
  auto nodeKeys = tunnel::KeyPair(), ourKeys = tunnel::KeyPair(), clientKeys = tunnel::KeyPair();
  if (!nodeKeys || !ourKeys || !clientKeys) return fail("cannot make keys");

  interop::NodeNamespace node;
  interop::NodeNamespace client;
  if (!node.made()) return fail(node.made().error());
  if (!client.made()) return fail(client.made().error());
  const std::string nodeIf = interop::uniqueName("lqb"), clientIf = interop::uniqueName("lqc");
  const int nodePort = interop::freeUdpPort();
  const std::string nodeEndpoint = fmt::format("127.0.0.1:{}", nodePort);
  const std::function<Status()> steps[] = {
      [&] { return node.node(nodeIf, "10.89.0.1/16", nodeKeys->privateKey, nodePort); },
      [&] { return node.peer(nodeIf, ourKeys->publicKey, "10.89.0.2/32"); },
      [&] { return node.peer(nodeIf, clientKeys->publicKey, "10.89.0.3/32"); },
      [&] { return node.http(); },
      [&] { return client.node(clientIf, "10.89.0.3/16", clientKeys->privateKey, interop::freeUdpPort()); },
      [&] { return client.peer(clientIf, nodeKeys->publicKey, "10.89.0.1/32", nodeEndpoint); },
  };
  for (const auto& step : steps) {
    if (auto s = step(); !s) return s;
  }

  auto tn = tunnel::Tunnel::Start(ourKeys->privateKey, *InnerAddr::parse("10.89.0.2"), 0);
  if (!tn) return std::unexpected(tn.error());
  if (auto s = (*tn)->SetPeers({{nodeKeys->publicKey, *InnerAddr::parse("10.89.0.1"), nodeEndpoint, 0}}); !s) return s;

  // Handshakes and warm caches on both roads before measuring.
  if (auto w = downloadThroughTunnel(**tn, 1 << 20); !w) return fail(wrap("warm-up through the tunnel", w.error()));
  if (auto w = downloadThroughKernel(client, 1 << 20); !w) return fail(wrap("warm-up through the kernel", w.error()));

  auto ours = downloadThroughTunnel(**tn, kBulkBytes);
  if (!ours) return fail(wrap("download through the tunnel", ours.error()));
  auto kernel = downloadThroughKernel(client, kBulkBytes);
  if (!kernel) return fail(wrap("download through the kernel", kernel.error()));
  (*tn)->Close();

  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  fmt::print("download of {} MiB from a wireguard-go node over loopback\n", kBulkBytes >> 20);
  fmt::print("  our tunnel (user-space WireGuard + lwIP): {:8.1f} MB/s, using {:.2f} cores\n", ours->mbPerSecond,
             ours->cores);
  fmt::print("  wireguard-go + kernel TCP (curl):         {:8.1f} MB/s\n", *kernel);
  fmt::print("  ratio ours/kernel:                        {:8.2f}\n", ours->mbPerSecond / *kernel);
  fmt::print("  our peak RSS:                             {:8.1f} MiB\n", ru.ru_maxrss / 1024.0);
  fmt::print("figure share bulk_mb_per_s {:.4f} {:.4f} 0\n", ours->mbPerSecond, *kernel);
  fmt::print("  ceiling, ChaCha20-Poly1305 sealing of 1420-byte packets, one core: {:.1f} MB/s\n", sealingRate());
  return {};
}

}  // namespace
}  // namespace lumaq

int main() {
  if (auto s = lumaq::run(); !s) {
    std::fprintf(stderr, "%s\n", s.error().text().c_str());
    return 1;
  }
  return 0;
}
