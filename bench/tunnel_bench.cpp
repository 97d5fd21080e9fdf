// Bulk download and uploads of 1, 8 and 64 streams through our Tunnel against
// the same transfers through wireguard-go and the kernel's TCP (a client
// namespace), in the same run and with the same node; with the tunnel's peak
// memory and the sealing ceiling.
//
// The tunnel runs in a child process of its own that does nothing else, so
// that its peak RSS is the tunnel's (with one driving thread), not the
// benchmark's: the parent sends it one command per line and reads one line of
// figures back. Uploads go to a discard sink in the node's namespace, a
// process of its own as well, that answers each stream with the bytes it got.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <utility>

#include "base/inner_addr.h"
#include "interop/http_fd.h"
#include "interop/wg_node.h"
#include "tunnel/keys.h"
#include "tunnel/tunnel.h"

namespace lumaq {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kBulkBytes = 256ull << 20;
constexpr uint64_t kUploadBytes = 128ull << 20;  // per measurement, shared by its streams
constexpr int kStreamCounts[] = {1, 8, 64};
constexpr double kMB = 1e6;
constexpr double kMiB = 1 << 20;
constexpr int kIoLimitSeconds = 60;
constexpr uint16_t kSinkPort = 9000;
constexpr const char* kNode = "10.89.0.1";
// The aims: uploads of one and eight streams at least as fast as the peer, many streams within 0.8 of it
// (the share is ours/peer); the tunnel's peak RSS with those 64 streams.
constexpr double kUploadAim = 1.0;
constexpr double kManyStreamsAim = 0.8;
constexpr double kPeakRssAimMiB = 16;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// User and system time of this process, all threads, in seconds.
double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  const auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// The peak resident size of this process in MiB, as the kernel counts it.
double peakRssMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

struct Rate {
  double mbPerSecond = 0;
  double cores = 0;           // the process's CPU time over the wall time of the transfer
  double acksPerSegment = 0;  // segments the node received per segment it sent (a download's ACKs)
};

// The TCP segments received and sent in the namespace of the process, as its /proc/net/snmp counts them.
std::pair<double, double> tcpSegments(pid_t inNamespace) {
  std::ifstream snmp(fmt::format("/proc/{}/net/snmp", inNamespace));
  bool header = true;
  for (std::string line; std::getline(snmp, line);) {
    if (!line.starts_with("Tcp:")) continue;
    if (std::exchange(header, false)) continue;
    std::istringstream fields(line.substr(4));
    std::vector<double> v{std::istream_iterator<double>(fields), std::istream_iterator<double>()};
    constexpr size_t kInSegs = 9, kOutSegs = 10;
    if (v.size() > kOutSegs) return {v[kInSegs], v[kOutSegs]};
  }
  return {0, 0};
}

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
      crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), nullptr, plain.data(), plain.size(), nullptr, 0, nullptr,
                                                nonce, key);
      bytes += kPacket;
    }
  }
  return static_cast<double>(bytes) / kMB / seconds(Clock::now() - start);
}

// A connection to a port of the node, through one road or the other.
using Dial = std::function<Result<Fd>(uint16_t port)>;

Result<Rate> download(const Dial& dial, uint64_t size) {
  auto conn = dial(80);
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

// Sends `size` bytes split over the streams at once from one thread, shuts each stream's sending side when
// its share is out and waits for the sink's count on each: a rate of delivered bytes.
Result<Rate> upload(const Dial& dial, size_t count, uint64_t size) {
  std::vector<Fd> streams;
  for (size_t i = 0; i < count; ++i) {
    auto conn = dial(kSinkPort);
    if (!conn) return std::unexpected(conn.error());
    streams.push_back(std::move(*conn));
  }
  static const std::vector<uint8_t> pattern(64 * 1024, 0xa5);
  struct Stream {
    int fd;
    uint64_t left;
    uint64_t counted = 0;
    size_t answerBytes = 0;
    bool shut = false;
    bool done = false;
  };
  std::vector<Stream> state;
  for (auto& s : streams) {
    ::fcntl(s.get(), F_SETFL, ::fcntl(s.get(), F_GETFL) | O_NONBLOCK);
    state.push_back({s.get(), size / streams.size()});
  }
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(kIoLimitSeconds);
  const double cpuStart = cpuSeconds();
  std::vector<pollfd> polls;
  for (size_t open = state.size(); open > 0;) {
    if (Clock::now() > deadline) return fail("the upload took too long");
    polls.clear();
    for (const auto& s : state) polls.push_back({s.done ? -1 : s.fd, short(s.shut ? POLLIN : POLLOUT), 0});
    if (::poll(polls.data(), polls.size(), 1000) < 0 && errno != EINTR) return fail(sysError(errno));
    for (size_t i = 0; i < state.size(); ++i) {
      Stream& s = state[i];
      if (s.done || polls[i].revents == 0) continue;
      if (!s.shut) {
        const ssize_t n = ::send(s.fd, pattern.data(), std::min<uint64_t>(pattern.size(), s.left), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return fail(wrap("upload", sysError(errno)));
        if (n > 0) s.left -= static_cast<uint64_t>(n);
        if (s.left == 0) s.shut = ::shutdown(s.fd, SHUT_WR) == 0;
        continue;
      }
      auto* into = reinterpret_cast<uint8_t*>(&s.counted) + s.answerBytes;
      const ssize_t n = ::recv(s.fd, into, sizeof s.counted - s.answerBytes, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return fail("the sink's answer did not come");
      s.answerBytes += static_cast<size_t>(n);
      if (s.answerBytes < sizeof s.counted) continue;
      const uint64_t share = size / streams.size();
      if (s.counted != share) return failf("the sink got {} of {} bytes", s.counted, share);
      s.done = true;
      --open;
    }
  }
  const double wall = seconds(Clock::now() - start);
  return Rate{static_cast<double>(size) / kMB / wall, (cpuSeconds() - cpuStart) / wall};
}

// The node's discard sink: reads each stream to its end, then answers with the count (8 bytes, the
// sender's byte order) and closes. Runs until the benchmark closes `stop`, or at most kSinkLifetime.
void runSink(int listener, int stop) {
  constexpr auto kSinkLifetime = std::chrono::minutes(10);
  struct Reader {
    int fd;
    uint64_t got = 0;
  };
  std::vector<Reader> readers;
  std::vector<uint8_t> buf(1 << 20);
  std::vector<pollfd> polls;
  const auto end = Clock::now() + kSinkLifetime;
  while (Clock::now() < end) {
    polls = {{stop, POLLIN, 0}, {listener, POLLIN, 0}};
    for (const auto& r : readers) polls.push_back({r.fd, POLLIN, 0});
    if (::poll(polls.data(), polls.size(), 1000) < 0) continue;
    if (polls[0].revents != 0) return;
    for (size_t i = readers.size(); i-- > 0;) {
      if (polls[i + 2].revents == 0) continue;
      Reader& r = readers[i];
      const ssize_t n = ::recv(r.fd, buf.data(), buf.size(), 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n > 0) {
        r.got += static_cast<uint64_t>(n);
        continue;
      }
      if (n == 0) (void)::send(r.fd, &r.got, sizeof r.got, MSG_NOSIGNAL);
      ::close(r.fd);
      readers.erase(readers.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (polls[1].revents != 0) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) readers.push_back({fd});
    }
  }
}

Status enterNamespace(const std::string& name) {
  const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) ::close(fd);
  if (!entered) return fail("cannot enter the namespace " + name);
  return {};
}

Result<Fd> listenOnSink() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(sysError(errno));
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(kSinkPort);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || ::listen(fd.get(), 128) != 0) {
    return fail(wrap("the sink", sysError(errno)));
  }
  return fd;
}

Result<Fd> dialKernel(uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(sysError(errno));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  ::inet_pton(AF_INET, kNode, &sin.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    return fail(wrap("connect", sysError(errno)));
  }
  return fd;
}

// One road, served in a process of its own: each line read is "down BYTES", "up STREAMS BYTES" or "mem",
// each answered with one line: "MB/s cores", the peak RSS in MiB, or "error TEXT".
void serveRoad(const Dial& dial, FILE* in, FILE* out) {
  char line[128];
  while (std::fgets(line, sizeof line, in) != nullptr) {
    unsigned long a = 0, b = 0;
    Result<Rate> rate = fail("unknown command");
    if (std::sscanf(line, "down %lu", &a) == 1) {
      rate = download(dial, a);
    } else if (std::sscanf(line, "up %lu %lu", &a, &b) == 2) {
      rate = upload(dial, a, b);
    } else if (std::strncmp(line, "mem", 3) == 0) {
      std::fprintf(out, "%.2f\n", peakRssMiB());
      std::fflush(out);
      continue;
    }
    if (rate) {
      std::fprintf(out, "%.4f %.4f\n", rate->mbPerSecond, rate->cores);
    } else {
      std::fprintf(out, "error %s\n", rate.error().text().c_str());
    }
    std::fflush(out);
  }
}

// A child process that runs `body` and then ends; it dies with the benchmark. Of the descriptors it
// inherits it keeps only the standard ones and `keep`: a pipe end left open in a child would hold off the
// end of file that stops another one.
Result<pid_t> spawn(std::initializer_list<int> keep, const std::function<void()>& body) {
  constexpr int kMaxInherited = 1024;
  const pid_t pid = ::fork();
  if (pid < 0) return fail(sysError(errno));
  if (pid > 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (int fd = 3; fd < kMaxInherited; ++fd) {
    if (std::find(keep.begin(), keep.end(), fd) == keep.end()) ::close(fd);
  }
  body();
  std::fflush(nullptr);
  ::_exit(0);
}

// A road in its own process, asked one command at a time.
class Road {
 public:
  // setUp prepares the process (its text goes with the first answer, see hello), then dial serves it.
  static Result<std::unique_ptr<Road>> start(const std::function<Result<std::string>()>& setUp,
                                             const std::function<Dial()>& dial) {
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return fail(sysError(errno));
    auto pid = spawn({toChild[0], fromChild[1]}, [&] {
      FILE* in = ::fdopen(toChild[0], "r");
      FILE* out = ::fdopen(fromChild[1], "w");
      auto ready = setUp();
      if (!ready) {
        std::fprintf(out, "error %s\n", ready.error().text().c_str());
        return;
      }
      std::fprintf(out, "%s\n", ready->c_str());
      std::fflush(out);
      serveRoad(dial(), in, out);
    });
    ::close(toChild[0]);
    ::close(fromChild[1]);
    if (!pid) return fail(pid.error());
    std::unique_ptr<Road> road(new Road(*pid, ::fdopen(toChild[1], "w"), ::fdopen(fromChild[0], "r")));
    auto first = road->ask("");
    if (!first) return fail(first.error());
    road->hello_ = *first;
    return road;
  }
  ~Road() {
    std::fclose(to_);
    std::fclose(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  // Sends the command (none for the first answer) and reads its answer.
  Result<std::string> ask(const std::string& command) {
    if (!command.empty()) {
      std::fprintf(to_, "%s\n", command.c_str());
      std::fflush(to_);
    }
    char line[512];
    if (std::fgets(line, sizeof line, from_) == nullptr) return fail("the road's process ended");
    std::string answer(line);
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    if (answer.starts_with("error ")) return fail(answer.substr(6));
    return answer;
  }
  const std::string& hello() const { return hello_; }
  Result<Rate> rate(const std::string& command) {
    auto answer = ask(command);
    if (!answer) return std::unexpected(answer.error());
    Rate r;
    if (std::sscanf(answer->c_str(), "%lf %lf", &r.mbPerSecond, &r.cores) != 2) return failf("odd answer {}", *answer);
    return r;
  }

 private:
  Road(pid_t pid, FILE* to, FILE* from) : pid_(pid), to_(to), from_(from) {}
  pid_t pid_;
  FILE* to_;
  FILE* from_;
  std::string hello_;
};

struct Both {
  Rate ours;
  Rate kernel;
};

// One command on each road; `node` is a process in the node's namespace, whose segment counts give
// the ACKs per data segment.
Result<Both> measure(Road& ours, Road& kernel, const std::string& command, pid_t node) {
  const auto counted = [&](Road& road) -> Result<Rate> {
    const auto [inBefore, outBefore] = tcpSegments(node);
    auto r = road.rate(command);
    if (!r) return r;
    const auto [in, out] = tcpSegments(node);
    if (out > outBefore) r->acksPerSegment = (in - inBefore) / (out - outBefore);
    return r;
  };
  auto a = counted(ours);
  if (!a) return fail(wrap("through the tunnel: " + command, a.error()));
  auto b = counted(kernel);
  if (!b) return fail(wrap("through the kernel: " + command, b.error()));
  return Both{*a, *b};
}

Status run() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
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

  // The sink says when it listens, so that no dial races it; closing sinkStop ends it.
  int stopSink[2], sinkReady[2];
  if (::pipe2(stopSink, O_CLOEXEC) != 0 || ::pipe2(sinkReady, O_CLOEXEC) != 0) return fail(sysError(errno));
  Fd sinkStop(stopSink[1]), sinkListens(sinkReady[0]);
  auto sink = spawn({stopSink[0], sinkReady[1]}, [&] {
    if (!enterNamespace(node.name())) return;
    auto listener = listenOnSink();
    if (!listener) return;
    (void)::write(sinkReady[1], "!", 1);
    runSink(listener->get(), stopSink[0]);
  });
  ::close(stopSink[0]);
  ::close(sinkReady[1]);
  if (!sink) return fail(sink.error());
  if (char c; ::read(sinkListens.get(), &c, 1) != 1) return fail("the sink did not start");

  std::unique_ptr<tunnel::Tunnel> tn;
  auto ours = Road::start(
      [&]() -> Result<std::string> {
        const double idle = peakRssMiB();
        auto started = tunnel::Tunnel::Start(ourKeys->privateKey, *InnerAddr::parse("10.89.0.2"), 0);
        if (!started) return fail(started.error());
        tn = std::move(*started);
        if (auto s = tn->SetPeers({{nodeKeys->publicKey, *InnerAddr::parse(kNode), nodeEndpoint, 0}}); !s) {
          return fail(s.error());
        }
        return fmt::format("{:.1f}", idle);
      },
      [&]() -> Dial {
        return [&](uint16_t port) {
          return tn->DialContext(Context().withTimeout(std::chrono::seconds(5)), "tcp",
                                 fmt::format("{}:{}", kNode, port));
        };
      });
  if (!ours) return fail(wrap("our tunnel", ours.error()));
  auto kernel = Road::start(
      [&]() -> Result<std::string> {
        if (auto s = enterNamespace(client.name()); !s) return fail(s.error());
        return std::string("ready");
      },
      [] { return Dial(dialKernel); });
  if (!kernel) return fail(wrap("the kernel's road", kernel.error()));

  // Handshakes and warm caches on both roads before measuring.
  if (auto w = measure(**ours, **kernel, fmt::format("down {}", 1 << 20), *sink); !w) {
    return fail(wrap("warm-up", w.error()));
  }
  auto down = measure(**ours, **kernel, fmt::format("down {}", kBulkBytes), *sink);
  if (!down) return fail(down.error());
  std::vector<std::pair<int, Both>> ups;
  for (int streams : kStreamCounts) {
    auto up = measure(**ours, **kernel, fmt::format("up {} {}", streams, kUploadBytes), *sink);
    if (!up) return fail(up.error());
    ups.emplace_back(streams, *up);
  }
  auto peak = (*ours)->ask("mem");
  if (!peak) return fail(peak.error());
  const double peakMiB = std::stod(*peak);

  fmt::print(
      "wireguard-go node over loopback: our tunnel (user-space WireGuard + lwIP) against "
      "wireguard-go + kernel TCP\n");
  fmt::print("  download of {} MiB:   ours {:8.1f} MB/s using {:.2f} cores, kernel {:8.1f} MB/s, ratio {:.2f}\n",
             kBulkBytes >> 20, down->ours.mbPerSecond, down->ours.cores, down->kernel.mbPerSecond,
             down->ours.mbPerSecond / down->kernel.mbPerSecond);
  fmt::print("  ACKs per data segment of that download: ours {:.3f}, kernel {:.3f}\n", down->ours.acksPerSegment,
             down->kernel.acksPerSegment);
  for (const auto& [streams, up] : ups) {
    fmt::print(
        "  upload of {} MiB, {:2} streams: ours {:8.1f} MB/s using {:.2f} cores, kernel {:8.1f} MB/s, "
        "ratio {:.2f}\n",
        kUploadBytes >> 20, streams, up.ours.mbPerSecond, up.ours.cores, up.kernel.mbPerSecond,
        up.ours.mbPerSecond / up.kernel.mbPerSecond);
  }
  fmt::print("  the tunnel's process: peak RSS {:.1f} MiB (of which {} MiB before the tunnel started)\n", peakMiB,
             (*ours)->hello());
  fmt::print("figure share bulk_mb_per_s {:.4f} {:.4f} 0\n", down->ours.mbPerSecond, down->kernel.mbPerSecond);
  fmt::print("figure atmost download_acks_per_segment {:.4f} {:.4f} 0\n", down->ours.acksPerSegment,
             down->kernel.acksPerSegment);
  for (const auto& [streams, up] : ups) {
    fmt::print("figure atleast upload_{}_mb_per_s {:.4f} {:.4f} {:.2f}\n", streams, up.ours.mbPerSecond,
               up.kernel.mbPerSecond, streams > 8 ? kManyStreamsAim : kUploadAim);
  }
  fmt::print("figure bound tunnel_peak_rss_mib {:.2f} 0 {:.0f}\n", peakMiB, kPeakRssAimMiB);
  fmt::print("  ceiling, ChaCha20-Poly1305 sealing of 1420-byte packets, one core: {:.1f} MB/s\n", sealingRate());
  ours->reset();
  kernel->reset();
  sinkStop = Fd();
  int status = 0;
  ::waitpid(*sink, &status, 0);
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
