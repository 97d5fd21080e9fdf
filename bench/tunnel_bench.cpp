// Bulk download and uploads of 1, 8 and 64 streams through our Tunnel against
// the same transfers through wireguard-go and the kernel's TCP (a client
// namespace), in the same run and with the same node, then a download of 8
// streams from four nodes at once; with the client CPU per GiB on both roads
// (ours: the tunnel's process; the peer: its process and its wireguard-go),
// the tunnel's peak memory and the sealing ceiling. Each transfer runs twice on
// each road, ours first and last, and its figures are of both runs.
//
// The tunnel runs in a child process of its own that does nothing else, so
// that its peak RSS is the tunnel's (with one driving thread), not the
// benchmark's: the parent sends it one command per line and reads one line of
// figures back. Uploads go to a discard sink in the node's namespace, a
// process of its own as well, that answers each stream with the bytes it got.
//
// TUNNEL_BENCH_ONLY=down,up1,up8,up64,down4 (any of them) runs only those
// phases; TUNNEL_BENCH_PERF=FILE records perf samples of the tunnel's process
// into FILE while it runs them (scripts/profile-tunnel); TUNNEL_BENCH_RTT_MS=N
// adds N ms to both roads' round trip to the single node (not with down4); TUNNEL_BENCH_USER_BUFFERS=1 gives
// the tunnel's process the socket buffers of an ordinary user where the kernel's caps are at their defaults
// (see userBuffers), as a desktop user's program gets them, where root would force larger ones;
// TUNNEL_BENCH_PEER_CC=NAME gives the peer's TCP that congestion control instead of the kernel's default (which
// a desktop has as cubic, and some kernels as bbr: see net.ipv4.tcp_congestion_control).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ranges>
#include <sstream>
#include <utility>

#include "base/inner_addr.h"
#include "delay_path.h"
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
constexpr uint64_t kFanBytes = 512ull << 20;  // the four nodes' download, shared by its streams
constexpr int kStreamsPerNode = 2;
constexpr double kMB = 1e6;
constexpr double kMiB = 1 << 20;
constexpr double kGiB = 1 << 30;
constexpr int kIoLimitSeconds = 60;
constexpr uint16_t kSinkPort = 9000;
constexpr uint16_t kHttpPort = 80;
// The nodes' inner addresses; the first one also serves the single-node phases and the sink.
constexpr const char* kNodes[] = {"10.89.0.1", "10.89.0.11", "10.89.0.21", "10.89.0.31"};
constexpr const char* kNode = kNodes[0];
constexpr const char* kOurs = "10.89.0.2";
constexpr const char* kClient = "10.89.0.3";
// The aims: the download at least half as fast again as the peer; uploads of one and eight streams at least as
// fast as the peer, many streams within 0.8 of it (the share is ours/peer); the tunnel's peak RSS with those 64
// streams; the download's client CPU per GiB within a quarter of the peer's; the four nodes' download at least
// this fast.
constexpr double kDownloadAim = 1.5;
constexpr double kUploadAim = 1.0;
constexpr double kManyStreamsAim = 0.8;
constexpr double kPeakRssAimMiB = 16;
constexpr double kCpuPerGiBAim = 0.25;
constexpr double kFanFloorMBps = 150;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Set in our road's process under TUNNEL_BENCH_USER_BUFFERS (see setsockopt below).
bool userBuffers = false;
// The kernel's default net.core.rmem_max and wmem_max: what an ordinary user may ask a socket's buffers to be.
constexpr int kDefaultBufferCap = 212992;

// User and system time of this process, all threads, in seconds.
double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  const auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// User and system time of another process, all threads, in seconds; 0 when it cannot be read.
double processCpuSeconds(pid_t pid) {
  std::ifstream file(fmt::format("/proc/{}/stat", pid));
  const std::string stat{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // The fields after the command's closing parenthesis, which may itself hold blanks, start at the third.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  const std::vector<std::string> v{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
  constexpr size_t kUtime = 14 - 3, kStime = 15 - 3;
  if (v.size() <= kStime) return 0;
  return (std::stod(v[kUtime]) + std::stod(v[kStime])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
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
  double cores = 0;           // the road's CPU time over the wall time of the transfer
  double cpuPerGiB = 0;       // the road's CPU seconds per GiB moved
  double acksPerSegment = 0;  // segments the node received per segment it sent (a download's ACKs)
  double nodeDrops = 0;       // datagrams the node's socket dropped in both runs, its buffer full
};

Rate rateOf(uint64_t bytes, double wall, double cpu) {
  return Rate{static_cast<double>(bytes) / kMB / wall, cpu / wall, cpu / (static_cast<double>(bytes) / kGiB)};
}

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

// The datagrams that the UDP sockets bound to the port in this process's namespace have dropped so far, as
// /proc/net/udp counts them (the last field): a full receive buffer.
double udpDrops(uint16_t port) {
  std::ifstream udp("/proc/self/net/udp");
  std::string line;
  std::getline(udp, line);  // the header
  double drops = 0;
  const std::string local = fmt::format(":{:04X}", port);
  while (std::getline(udp, line)) {
    std::istringstream fields(line);
    std::vector<std::string> v{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    constexpr size_t kLocal = 1, kDrops = 12;
    if (v.size() > kDrops && v[kLocal].ends_with(local)) drops += std::stod(v[kDrops]);
  }
  return drops;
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

// How a road's process reaches a port of a node, and the CPU seconds the road has used so far (its
// own and, for the peer, its wireguard-go's).
struct Driver {
  std::function<Result<Fd>(const std::string& node, uint16_t port)> dial;
  std::function<double()> cpu;
};

std::string bulkRequest(uint64_t size) {
  return fmt::format("GET /bulk?bytes={} HTTP/1.1\r\nHost: node\r\n\r\n", size);
}

Result<Rate> download(const Driver& road, const std::string& node, uint64_t size) {
  auto conn = road.dial(node, kHttpPort);
  if (!conn) return std::unexpected(conn.error());
  interop::limitIo(conn->get(), kIoLimitSeconds);
  const auto start = Clock::now();
  const double cpuStart = road.cpu();
  if (auto s = interop::writeAll(conn->get(), bulkRequest(size)); !s) return std::unexpected(s.error());
  auto answer = interop::readAnswer(conn->get(), [](std::span<const uint8_t>) {});
  if (!answer) return std::unexpected(answer.error());
  if (answer->length != size) return failf("got {} of {} bytes", answer->length, size);
  return rateOf(size, seconds(Clock::now() - start), road.cpu() - cpuStart);
}

// The body bytes an answer's head announces, once the head is whole: nullopt while it is not, an error
// unless it is a 200 with a Content-Length.
Result<std::optional<uint64_t>> announcedLength(std::string_view head) {
  const size_t end = head.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  if (!head.starts_with("HTTP/1.1 200 ")) return failf("the node answered {}", head.substr(0, head.find('\r')));
  constexpr std::string_view kLength = "Content-Length: ";
  const size_t at = head.find(kLength);
  if (at == std::string_view::npos || at > end) return fail("the answer has no Content-Length");
  uint64_t length = 0;
  std::from_chars(head.data() + at + kLength.size(), head.data() + end, length);
  return length;
}

// Downloads `size` bytes split over one stream per node listed, all of them read at once from one thread
// with poll: the rate of the whole.
Result<Rate> downloadMany(const Driver& road, const std::vector<std::string>& nodes, uint64_t size) {
  struct Stream {
    Fd fd;
    std::string head;  // until it is whole
    uint64_t left = 0;
    bool inBody = false;
  };
  const uint64_t share = size / nodes.size();
  std::vector<Stream> streams;
  for (const auto& node : nodes) {
    auto conn = road.dial(node, kHttpPort);
    if (!conn) return std::unexpected(conn.error());
    streams.push_back({std::move(*conn)});
  }
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(kIoLimitSeconds);
  const double cpuStart = road.cpu();
  for (auto& s : streams) {
    if (auto w = interop::writeAll(s.fd.get(), bulkRequest(share)); !w) return std::unexpected(w.error());
    ::fcntl(s.fd.get(), F_SETFL, ::fcntl(s.fd.get(), F_GETFL) | O_NONBLOCK);
  }
  std::vector<uint8_t> buf(64 * 1024);
  std::vector<pollfd> polls;
  for (size_t open = streams.size(); open > 0;) {
    if (Clock::now() > deadline) return fail("the download took too long");
    polls.clear();
    for (const auto& s : streams) polls.push_back({s.inBody && s.left == 0 ? -1 : s.fd.get(), POLLIN, 0});
    if (::poll(polls.data(), polls.size(), 1000) < 0 && errno != EINTR) return fail(sysError(errno));
    for (size_t i = 0; i < streams.size(); ++i) {
      Stream& s = streams[i];
      if (polls[i].fd < 0 || polls[i].revents == 0) continue;
      const ssize_t n = ::recv(s.fd.get(), buf.data(), buf.size(), 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return failf("stream {} ended early: {}", i, n == 0 ? "closed" : sysError(errno).text());
      uint64_t body = static_cast<uint64_t>(n);
      if (!s.inBody) {
        s.head.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
        auto length = announcedLength(s.head);
        if (!length) return fail(wrap(fmt::format("stream {}", i), length.error()));
        if (!*length) continue;
        if (**length != share) return failf("stream {} announced {} of {} bytes", i, **length, share);
        body = s.head.size() - s.head.find("\r\n\r\n") - 4;
        s.inBody = true;
        s.left = share;
      }
      if (body > s.left) return failf("stream {} got more than {} bytes", i, share);
      s.left -= body;
      if (s.left == 0) --open;
    }
  }
  return rateOf(size, seconds(Clock::now() - start), road.cpu() - cpuStart);
}

// Sends `size` bytes split over the streams at once from one thread, shuts each stream's sending side when
// its share is out and waits for the sink's count on each: a rate of delivered bytes.
Result<Rate> upload(const Driver& road, size_t count, uint64_t size) {
  std::vector<Fd> streams;
  for (size_t i = 0; i < count; ++i) {
    auto conn = road.dial(kNode, kSinkPort);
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
  const double cpuStart = road.cpu();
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
  return rateOf(size, seconds(Clock::now() - start), road.cpu() - cpuStart);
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

Result<Fd> dialKernel(const std::string& node, uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(sysError(errno));
  if (const char* cc = std::getenv("TUNNEL_BENCH_PEER_CC"); cc != nullptr && *cc != '\0') {
    if (::setsockopt(fd.get(), IPPROTO_TCP, TCP_CONGESTION, cc, static_cast<socklen_t>(std::strlen(cc))) != 0)
      return fail(wrap(fmt::format("congestion control {}", cc), sysError(errno)));
  }
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  if (::inet_pton(AF_INET, node.c_str(), &sin.sin_addr) != 1) return failf("not an address: {}", node);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    return fail(wrap("connect", sysError(errno)));
  }
  return fd;
}

// "down BYTES NODE...": one stream from each node listed (a node may be listed more than once).
Result<Rate> downloadCommand(const Driver& road, const char* line) {
  std::istringstream words(line);
  std::string verb;
  uint64_t size = 0;
  words >> verb >> size;
  const std::vector<std::string> nodes{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
  if (size == 0 || nodes.empty()) return failf("odd command {}", line);
  if (nodes.size() == 1) return download(road, nodes[0], size);
  return downloadMany(road, nodes, size);
}

// One road, served in a process of its own: each line read is "down BYTES NODE...", "up STREAMS BYTES" or
// "mem", each answered with one line: "MB/s cores CPU-per-GiB", the peak RSS in MiB, or "error TEXT".
void serveRoad(const Driver& road, FILE* in, FILE* out) {
  char line[512];
  while (std::fgets(line, sizeof line, in) != nullptr) {
    unsigned long a = 0, b = 0;
    Result<Rate> rate = fail("unknown command");
    if (std::strncmp(line, "down ", 5) == 0) {
      rate = downloadCommand(road, line);
    } else if (std::sscanf(line, "up %lu %lu", &a, &b) == 2) {
      rate = upload(road, a, b);
    } else if (std::strncmp(line, "mem", 3) == 0) {
      std::fprintf(out, "%.2f\n", peakRssMiB());
      std::fflush(out);
      continue;
    }
    if (rate) {
      std::fprintf(out, "%.4f %.4f %.4f\n", rate->mbPerSecond, rate->cores, rate->cpuPerGiB);
    } else {
      std::fprintf(out, "error %s\n", rate.error().text().c_str());
    }
    std::fflush(out);
  }
}

// A child process that runs `body` and then ends; it dies with the benchmark. Of the descriptors it
// inherits it keeps only the standard ones and `keep`: a pipe end left open in a child would hold off the
// end of file that stops another one.
Result<pid_t> spawn(const std::vector<int>& keep, const std::function<void()>& body) {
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
  // setUp prepares the process (its text goes with the first answer, see hello), then the driver serves it.
  static Result<std::unique_ptr<Road>> start(const std::function<Result<std::string>()>& setUp,
                                             const std::function<Driver()>& driver) {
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
      serveRoad(driver(), in, out);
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
  pid_t pid() const { return pid_; }
  Result<Rate> rate(const std::string& command) {
    auto answer = ask(command);
    if (!answer) return std::unexpected(answer.error());
    Rate r;
    if (std::sscanf(answer->c_str(), "%lf %lf %lf", &r.mbPerSecond, &r.cores, &r.cpuPerGiB) != 3) {
      return failf("odd answer {}", *answer);
    }
    return r;
  }

 private:
  Road(pid_t pid, FILE* to, FILE* from) : pid_(pid), to_(to), from_(from) {}
  pid_t pid_;
  FILE* to_;
  FILE* from_;
  std::string hello_;
};

// perf record on one process, sampling only while switched on: it starts off and is switched through
// perf's control descriptors, each switch answered before the call returns. Dropping it ends perf, which
// then writes its file.
class Profiler {
 public:
  static Result<std::unique_ptr<Profiler>> start(pid_t target, const std::string& output) {
    constexpr int kCtl = 100, kAck = 101;  // perf's ends of the two pipes, in its process
    const std::vector<std::string> argv{"perf",
                                        "record",
                                        "-q",
                                        "-e",
                                        "cpu-clock",
                                        "-F",
                                        "999",
                                        "-g",
                                        "-D",
                                        "-1",
                                        fmt::format("--control=fd:{},{}", kCtl, kAck),
                                        "-p",
                                        std::to_string(target),
                                        "-o",
                                        output};
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int ctl[2], ack[2];
    if (::pipe2(ctl, O_CLOEXEC) != 0 || ::pipe2(ack, O_CLOEXEC) != 0) return fail(sysError(errno));
    const pid_t pid = ::fork();
    if (pid < 0) return fail(sysError(errno));
    if (pid == 0) {
      // perf ends with the benchmark, writing what it has.
      ::prctl(PR_SET_PDEATHSIG, SIGINT);
      ::dup2(ctl[0], kCtl);
      ::dup2(ack[1], kAck);
      ::syscall(SYS_close_range, 3u, unsigned{kCtl - 1}, 0u);
      ::syscall(SYS_close_range, unsigned{kAck + 1}, ~0u, 0u);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(ctl[0]);
    ::close(ack[1]);
    // A perf that ended early fails the next switch instead of ending the benchmark.
    std::signal(SIGPIPE, SIG_IGN);
    return std::unique_ptr<Profiler>(new Profiler(pid, Fd(ctl[1]), Fd(ack[0])));
  }
  ~Profiler() {
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Status enable() { return tell("enable"); }
  Status disable() { return tell("disable"); }

 private:
  Profiler(pid_t pid, Fd ctl, Fd ack) : pid_(pid), ctl_(std::move(ctl)), ack_(std::move(ack)) {}
  // perf reads its commands only once it has attached to every thread of the process.
  Status tell(const std::string& command) {
    constexpr int kAnswerMs = 20'000;
    const std::string line = command + "\n";
    if (::write(ctl_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return fail(wrap("perf " + command, sysError(errno)));
    }
    pollfd p{ack_.get(), POLLIN, 0};
    char answer[8] = {};
    if (::poll(&p, 1, kAnswerMs) != 1 || ::read(ack_.get(), answer, sizeof answer - 1) <= 0) {
      return fail("perf did not answer " + command);
    }
    if (!std::string_view(answer).starts_with("ack")) return failf("perf answered {} to {}", answer, command);
    return {};
  }
  pid_t pid_;
  Fd ctl_, ack_;
};

struct Both {
  Rate ours;
  Rate kernel;
};

// The same transfer twice on one road as one rate: its bytes over the sum of the times, and the ACKs and the
// node's drops of both.
struct Counted {
  Rate rate;
  double in = 0;     // segments the node received
  double out = 0;    // ... and sent
  double drops = 0;  // datagrams the node's socket dropped
};
Rate combined(const Counted& a, const Counted& b) {
  Rate r;
  r.mbPerSecond = 2 / (1 / a.rate.mbPerSecond + 1 / b.rate.mbPerSecond);
  r.cpuPerGiB = (a.rate.cpuPerGiB + b.rate.cpuPerGiB) / 2;
  r.cores = r.cpuPerGiB * r.mbPerSecond * kMB / kGiB;
  if (a.out + b.out > 0) r.acksPerSegment = (a.in + b.in) / (a.out + b.out);
  r.nodeDrops = a.drops + b.drops;
  return r;
}

// One command twice on each road, in the order ours, kernel, kernel, ours: this machine's speed drifts over
// tens of seconds, and a drift then weighs on both roads alike instead of on whichever ran second. `node` is a
// process in the first node's namespace, whose segment counts give the ACKs per data segment; `nodePort` its
// wireguard-go's port, whose drops show what the path lost. The profiler, if any, samples our road's part only.
Result<Both> measure(Road& ours, Road& kernel, const std::string& command, pid_t node, uint16_t nodePort,
                     Profiler* profile = nullptr) {
  const auto counted = [&](Road& road, Profiler* p) -> Result<Counted> {
    const auto [inBefore, outBefore] = tcpSegments(node);
    const double dropsBefore = udpDrops(nodePort);
    if (p != nullptr) {
      if (auto s = p->enable(); !s) return fail(s.error());
    }
    auto r = road.rate(command);
    if (p != nullptr) {
      if (auto s = p->disable(); !s) return fail(s.error());
    }
    if (!r) return std::unexpected(r.error());
    const auto [in, out] = tcpSegments(node);
    return Counted{*r, in - inBefore, out - outBefore, udpDrops(nodePort) - dropsBefore};
  };
  auto a = counted(ours, profile);
  if (!a) return fail(wrap("through the tunnel: " + command, a.error()));
  auto b = counted(kernel, nullptr);
  if (!b) return fail(wrap("through the kernel: " + command, b.error()));
  auto b2 = counted(kernel, nullptr);
  if (!b2) return fail(wrap("through the kernel: " + command, b2.error()));
  auto a2 = counted(ours, profile);
  if (!a2) return fail(wrap("through the tunnel: " + command, a2.error()));
  return Both{combined(*a, *a2), combined(*b, *b2)};
}

// The round trip added to the single node's path (TUNNEL_BENCH_RTT_MS), 0 for none.
int addedRttMs() {
  const char* text = std::getenv("TUNNEL_BENCH_RTT_MS");
  if (text == nullptr) return 0;
  int ms = 0;
  std::from_chars(text, text + std::strlen(text), ms);
  return std::clamp(ms, 0, 1000);
}

// Whether the phase is to run: every one unless TUNNEL_BENCH_ONLY lists some (down, up1, up8, up64, down4).
bool wanted(std::string_view phase) {
  const char* only = std::getenv("TUNNEL_BENCH_ONLY");
  if (only == nullptr || *only == '\0') return true;
  for (const auto part : std::views::split(std::string_view(only), ',')) {
    if (std::string_view(part.begin(), part.end()) == phase) return true;
  }
  return false;
}

// A wireguard-go node in a namespace of its own, with the HTTP node, a peer of both roads.
struct Site {
  std::unique_ptr<interop::NodeNamespace> ns;
  std::string addr;
  std::string publicKey;
  std::string endpoint;  // on the host's loopback
  uint16_t port = 0;     // ... its port
};

Result<Site> startSite(const std::string& addr, const std::string& ourKey, const std::string& clientKey) {
  Site site{std::make_unique<interop::NodeNamespace>(), addr};
  if (!site.ns->made()) return fail(site.ns->made().error());
  auto keys = tunnel::KeyPair();
  if (!keys) return fail("cannot make keys");
  site.publicKey = keys->publicKey;
  const int port = interop::freeUdpPort();
  site.endpoint = fmt::format("127.0.0.1:{}", port);
  site.port = static_cast<uint16_t>(port);
  const std::string ifname = interop::uniqueName("lqb");
  const std::function<Status()> steps[] = {
      [&] { return site.ns->node(ifname, addr + "/16", keys->privateKey, port); },
      [&] { return site.ns->peer(ifname, ourKey, std::string(kOurs) + "/32"); },
      [&] { return site.ns->peer(ifname, clientKey, std::string(kClient) + "/32"); },
      [&] { return site.ns->http(); },
  };
  for (const auto& step : steps) {
    if (auto s = step(); !s) return fail(wrap("the node " + addr, s.error()));
  }
  return site;
}

std::string rateText(const Rate& r) { return fmt::format("{:8.1f} MB/s using {:.2f} cores", r.mbPerSecond, r.cores); }

void printCpuPerGiB(const Both& b) {
  fmt::print(
      "    client CPU seconds per GiB: ours {:.2f}, peer {:.2f} (its process and its wireguard-go), "
      "ratio {:.2f}\n",
      b.ours.cpuPerGiB, b.kernel.cpuPerGiB, b.ours.cpuPerGiB / b.kernel.cpuPerGiB);
}

Status run() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (auto why = interop::whyNotRunnable(); !why.empty()) return fail("tunnel_bench " + why);
  if (sodium_init() < 0) return fail("libsodium did not start");
  auto ourKeys = tunnel::KeyPair(), clientKeys = tunnel::KeyPair();
  if (!ourKeys || !clientKeys) return fail("cannot make keys");

  const bool fan = wanted("down4");
  std::vector<Site> sites;
  for (const char* addr : kNodes) {
    if (!sites.empty() && !fan) break;
    auto site = startSite(addr, ourKeys->publicKey, clientKeys->publicKey);
    if (!site) return fail(site.error());
    sites.push_back(std::move(*site));
  }
  interop::NodeNamespace& node = *sites.front().ns;
  // Both roads reach the node through relays of their own when the path is to be longer.
  std::string ourEndpoint = sites.front().endpoint, kernelEndpoint = sites.front().endpoint;
  std::optional<pid_t> relay;
  Fd relayStop;
  if (const int rttMs = addedRttMs(); rttMs > 0) {
    if (fan) return fail("TUNNEL_BENCH_RTT_MS is for the single node's phases");
    const auto oneWay = std::chrono::microseconds(rttMs * 1000 / 2);
    std::vector<bench::DelayPath> paths;
    for (int road = 0; road < 2; ++road) {
      auto path = bench::DelayPath::open(sites.front().port, oneWay);
      if (!path) return fail(wrap("the longer path", path.error()));
      paths.push_back(std::move(*path));
    }
    ourEndpoint = fmt::format("127.0.0.1:{}", paths[0].frontPort());
    kernelEndpoint = fmt::format("127.0.0.1:{}", paths[1].frontPort());
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) return fail(sysError(errno));
    relayStop = Fd(stop[1]);
    std::vector<int> keep{stop[0]};
    for (const auto& path : paths)
      for (int fd : path.fds()) keep.push_back(fd);
    auto pid = spawn(keep, [&] { bench::DelayPath::run(paths, stop[0]); });
    ::close(stop[0]);
    if (!pid) return fail(pid.error());
    relay = *pid;
    fmt::print("  both roads' round trip to the node is {} ms longer\n", rttMs);
  }
  if (const char* cc = std::getenv("TUNNEL_BENCH_PEER_CC"); cc != nullptr && *cc != '\0') {
    fmt::print("  the peer's TCP congestion control: {}\n", cc);
  } else {
    std::ifstream sysctl("/proc/sys/net/ipv4/tcp_congestion_control");
    std::string name;
    sysctl >> name;
    fmt::print("  the peer's TCP congestion control: {} (this kernel's default)\n", name);
  }
  if (const char* user = std::getenv("TUNNEL_BENCH_USER_BUFFERS"); user != nullptr && std::string_view(user) == "1")
    fmt::print("  the tunnel's socket buffers are an ordinary user's: none forced, none past {} bytes asked\n",
               kDefaultBufferCap);
  interop::NodeNamespace client;
  if (!client.made()) return fail(client.made().error());
  const std::string clientIf = interop::uniqueName("lqc");
  if (auto s = client.node(clientIf, std::string(kClient) + "/16", clientKeys->privateKey, interop::freeUdpPort());
      !s) {
    return s;
  }
  for (const auto& site : sites) {
    const std::string& endpoint = &site == &sites.front() ? kernelEndpoint : site.endpoint;
    if (auto s = client.peer(clientIf, site.publicKey, site.addr + "/32", endpoint); !s) return s;
  }
  auto clientWg = client.wireguardPid(clientIf);
  if (!clientWg) return fail(clientWg.error());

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
        const char* user = std::getenv("TUNNEL_BENCH_USER_BUFFERS");
        userBuffers = user != nullptr && std::string_view(user) == "1";
        const double idle = peakRssMiB();
        auto started = tunnel::Tunnel::Start(ourKeys->privateKey, *InnerAddr::parse(kOurs), 0);
        if (!started) return fail(started.error());
        tn = std::move(*started);
        std::vector<tunnel::Peer> peers;
        for (const auto& site : sites) {
          const std::string& endpoint = &site == &sites.front() ? ourEndpoint : site.endpoint;
          peers.push_back({site.publicKey, *InnerAddr::parse(site.addr), endpoint, 0});
        }
        if (auto s = tn->SetPeers(peers); !s) return fail(s.error());
        return fmt::format("{:.1f}", idle);
      },
      [&] {
        return Driver{[&](const std::string& to, uint16_t port) {
                        return tn->DialContext(Context().withTimeout(std::chrono::seconds(5)), "tcp",
                                               fmt::format("{}:{}", to, port));
                      },
                      cpuSeconds};
      });
  if (!ours) return fail(wrap("our tunnel", ours.error()));
  const pid_t wg = *clientWg;
  auto kernel = Road::start(
      [&]() -> Result<std::string> {
        if (auto s = enterNamespace(client.name()); !s) return fail(s.error());
        return std::string("ready");
      },
      [wg] {
        return Driver{dialKernel, [wg] { return cpuSeconds() + processCpuSeconds(wg); }};
      });
  if (!kernel) return fail(wrap("the kernel's road", kernel.error()));

  std::unique_ptr<Profiler> profiler;
  if (const char* perfFile = std::getenv("TUNNEL_BENCH_PERF"); perfFile != nullptr && *perfFile != '\0') {
    auto started = Profiler::start((*ours)->pid(), perfFile);
    if (!started) return fail(wrap("perf", started.error()));
    profiler = std::move(*started);
  }
  const auto phase = [&](const std::string& command) {
    return measure(**ours, **kernel, command, *sink, sites.front().port, profiler.get());
  };

  // Handshakes and warm caches on both roads before measuring.
  const bool single = wanted("down") || wanted("up1") || wanted("up8") || wanted("up64");
  if (single) {
    if (auto w = measure(**ours, **kernel, fmt::format("down {} {}", 1 << 20, kNode), *sink, sites.front().port); !w) {
      return fail(wrap("warm-up", w.error()));
    }
  }
  std::optional<Both> down;
  if (wanted("down")) {
    auto d = phase(fmt::format("down {} {}", kBulkBytes, kNode));
    if (!d) return fail(d.error());
    down = *d;
  }
  std::vector<std::pair<int, Both>> ups;
  for (int streams : kStreamCounts) {
    if (!wanted(fmt::format("up{}", streams))) continue;
    auto up = phase(fmt::format("up {} {}", streams, kUploadBytes));
    if (!up) return fail(up.error());
    ups.emplace_back(streams, *up);
  }
  auto peak = (*ours)->ask("mem");
  if (!peak) return fail(peak.error());
  const double peakMiB = std::stod(*peak);
  std::optional<Both> fanned;
  std::optional<double> peakAfterFan;
  if (fan) {
    std::string all, streams;
    for (const auto& site : sites) all += " " + site.addr;
    for (int i = 0; i < kStreamsPerNode; ++i) streams += all;
    if (auto w = measure(**ours, **kernel, fmt::format("down {}{}", 1 << 20, all), *sink, sites.front().port); !w) {
      return fail(wrap("warm-up of the four nodes", w.error()));
    }
    auto d = phase(fmt::format("down {}{}", kFanBytes, streams));
    if (!d) return fail(d.error());
    fanned = *d;
    auto after = (*ours)->ask("mem");
    if (!after) return fail(after.error());
    peakAfterFan = std::stod(*after);
  }
  profiler.reset();

  fmt::print(
      "wireguard-go node over loopback: our tunnel (user-space WireGuard + lwIP) against "
      "wireguard-go + kernel TCP\n");
  if (down) {
    fmt::print("  download of {} MiB:   ours {}, kernel {}, ratio {:.2f}\n", kBulkBytes >> 20, rateText(down->ours),
               rateText(down->kernel), down->ours.mbPerSecond / down->kernel.mbPerSecond);
    printCpuPerGiB(*down);
    fmt::print("  ACKs per data segment of that download: ours {:.3f}, kernel {:.3f}\n", down->ours.acksPerSegment,
               down->kernel.acksPerSegment);
  }
  for (const auto& [streams, up] : ups) {
    fmt::print("  upload of {} MiB, {:2} streams: ours {}, kernel {}, ratio {:.2f}\n", kUploadBytes >> 20, streams,
               rateText(up.ours), rateText(up.kernel), up.ours.mbPerSecond / up.kernel.mbPerSecond);
    printCpuPerGiB(up);
    fmt::print("    datagrams the node's socket dropped, its buffer full: ours {:.0f}, kernel {:.0f}\n",
               up.ours.nodeDrops, up.kernel.nodeDrops);
  }
  if (fanned) {
    fmt::print("  download of {} MiB from {} nodes, {} streams: ours {}, kernel {}, ratio {:.2f} (a figure only)\n",
               kFanBytes >> 20, sites.size(), sites.size() * kStreamsPerNode, rateText(fanned->ours),
               rateText(fanned->kernel), fanned->ours.mbPerSecond / fanned->kernel.mbPerSecond);
    printCpuPerGiB(*fanned);
    fmt::print("    ours at least {:.0f} MB/s: {}\n", kFanFloorMBps,
               fanned->ours.mbPerSecond >= kFanFloorMBps ? "yes" : "no");
  }
  fmt::print("  the tunnel's process: peak RSS {:.1f} MiB (of which {} MiB before the tunnel started)", peakMiB,
             (*ours)->hello());
  if (peakAfterFan) fmt::print(", {:.1f} MiB after the four nodes' download", *peakAfterFan);
  fmt::print("\n");
  if (down) {
    fmt::print("figure atleast bulk_mb_per_s {:.4f} {:.4f} {:.2f}\n", down->ours.mbPerSecond, down->kernel.mbPerSecond,
               kDownloadAim);
    fmt::print("figure atmost download_acks_per_segment {:.4f} {:.4f} 0\n", down->ours.acksPerSegment,
               down->kernel.acksPerSegment);
    fmt::print("figure ratio download_cpu_s_per_gib {:.4f} {:.4f} {:.2f}\n", down->ours.cpuPerGiB,
               down->kernel.cpuPerGiB, kCpuPerGiBAim);
  }
  for (const auto& [streams, up] : ups) {
    fmt::print("figure atleast upload_{}_mb_per_s {:.4f} {:.4f} {:.2f}\n", streams, up.ours.mbPerSecond,
               up.kernel.mbPerSecond, streams > 8 ? kManyStreamsAim : kUploadAim);
  }
  if (wanted("up64")) fmt::print("figure bound tunnel_peak_rss_mib {:.2f} 0 {:.0f}\n", peakMiB, kPeakRssAimMiB);
  if (fanned) {
    fmt::print("figure share bulk4_8_mb_per_s {:.4f} {:.4f} 0\n", fanned->ours.mbPerSecond, fanned->kernel.mbPerSecond);
    fmt::print("figure floor bulk4_8_ours_mb_per_s {:.4f} 0 {:.0f}\n", fanned->ours.mbPerSecond, kFanFloorMBps);
    fmt::print("figure ratio bulk4_8_cpu_s_per_gib {:.4f} {:.4f} 0\n", fanned->ours.cpuPerGiB,
               fanned->kernel.cpuPerGiB);
  }
  fmt::print("  ceiling, ChaCha20-Poly1305 sealing of 1420-byte packets, one core: {:.1f} MB/s\n", sealingRate());
  ours->reset();
  kernel->reset();
  sinkStop = Fd();
  int status = 0;
  ::waitpid(*sink, &status, 0);
  relayStop = Fd();
  if (relay) ::waitpid(*relay, &status, 0);
  return {};
}

}  // namespace
}  // namespace lumaq

// Every setsockopt of this program, the tunnel library's included. Under userBuffers it answers as the kernel does
// an ordinary user on a system with the default caps: no forced buffers, and the others capped.
extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t length) noexcept {
  if (lumaq::userBuffers && level == SOL_SOCKET) {
    if (name == SO_RCVBUFFORCE || name == SO_SNDBUFFORCE) {
      errno = EPERM;
      return -1;
    }
    if ((name == SO_RCVBUF || name == SO_SNDBUF) && length == sizeof(int)) {
      int capped = 0;
      std::memcpy(&capped, value, sizeof capped);
      capped = std::min(capped, lumaq::kDefaultBufferCap);
      return static_cast<int>(::syscall(SYS_setsockopt, fd, level, name, &capped, sizeof capped));
    }
  }
  return static_cast<int>(::syscall(SYS_setsockopt, fd, level, name, value, length));
}

int main() {
  if (auto s = lumaq::run(); !s) {
    std::fprintf(stderr, "%s\n", s.error().text().c_str());
    return 1;
  }
  return 0;
}
