/*
 * Opens, binds and drives non-blocking UDP sockets through Winsock, with a socket passed around as
 * an int and turned back into a SOCKET for each call. UdpSender queues views of the caller's bytes
 * until flush sends them one datagram at a time. UdpReceiver drains a socket into numbered slots
 * that stay readable until the next receive overwrites them. Both size their State from the limits
 * once, at construction, and reuse it for every batch.
 */
#include "platform/udp.h"

#include "platform/address.h"

#include <mswsock.h>

#include <algorithm>
#include <cstring>

#include "platform/socket.h"
#include "platform/wsa_error.h"

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace lumaq::platform {

namespace {

// The step through unsigned zero-extends the int: -2 becomes 0xFFFFFFFE, where a direct cast to a
// 64-bit SOCKET would fill the upper half with ones.
SOCKET native(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }

std::error_code lastError() { return wsaError(::WSAGetLastError()); }

}  // namespace

std::expected<Fd, std::error_code> openUdp(int family, int bufferBytes) {
  const SOCKET s =
      ::WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::unexpected(lastError());
  Fd fd(static_cast<int>(s));
  const DWORD one = 1;
  // An IPv6 socket is limited to IPv6 so that an IPv4 socket can share its port number. This
  // failure ends the open, while the buffer sizes below are only requests whose result is ignored.
  if (family == AF_INET6 &&
      ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one), sizeof one) != 0)
    return std::unexpected(lastError());
  (void)::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bufferBytes), sizeof bufferBytes);
  (void)::setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bufferBytes), sizeof bufferBytes);
  // Without this an ICMP port-unreachable for an earlier send fails the next receive with WSAECONNRESET.
  BOOL report = FALSE;
  // WSAIoctl needs somewhere to put the byte count when no overlapped structure is given, even
  // though the count is not used.
  DWORD returned = 0;
  (void)::WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
  if (auto ec = setNonBlocking(fd.get())) return std::unexpected(ec);
  return fd;
}

// Returns the port really bound, which matters for port 0, where the system picks one.
std::expected<uint16_t, std::error_code> bindUdp(int fd, int family, uint16_t port) {
  auto [sa, len] = anyAddress(family, port);
  if (::bind(native(fd), reinterpret_cast<sockaddr*>(&sa), len) != 0) return std::unexpected(lastError());
  // getsockname reads len as the room available, so it goes back from the address length to the
  // full storage size.
  len = sizeof sa;
  if (::getsockname(native(fd), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return std::unexpected(lastError());
  return portOf(sa);
}

// A mark of 0 means none is wanted and succeeds; any other value is refused.
std::error_code setMark(int, uint32_t mark) {
  if (mark != 0) return std::make_error_code(std::errc::operation_not_supported);
  return {};
}

// No batched datagram calls here: each datagram is its own sendto, the batch only saves the caller's work.
struct UdpSender::State {
  struct Message {
    // Borrowed: the bytes must stay alive and unchanged until flush.
    const uint8_t* data;
    size_t size;
    size_t segment;
    sockaddr_storage to;
    int toLen;
  };
  explicit State(const UdpLimits& l) : limits(l), messages(l.batch) {}
  UdpLimits limits;
  // Allocated once at batch size; only the first count entries are live.
  std::vector<Message> messages;
  size_t count = 0;
};

UdpSender::UdpSender(const UdpLimits& limits) : s_(std::make_unique<State>(limits)) {}
UdpSender::~UdpSender() = default;

bool UdpSender::segmenting() const { return false; }

bool UdpSender::full() const { return s_->count == s_->limits.batch; }

// There must be room: once full() is true, flush has to run before the next add, since the index
// is not checked here.
void UdpSender::add(std::span<const uint8_t> bytes, size_t segment, const sockaddr_storage& to, socklen_t toLen) {
  State::Message& m = s_->messages[s_->count++];
  m.data = bytes.data();
  m.size = bytes.size();
  // A segment of 0 means one datagram for the whole span. With 3000 bytes and a segment of 1200,
  // flush sends 1200, 1200 and 600.
  m.segment = segment == 0 ? bytes.size() : segment;
  std::memcpy(&m.to, &to, static_cast<size_t>(toLen));
  m.toLen = toLen;
}

void UdpSender::flush(int fd) {
  State& s = *s_;
  // Counted over the whole batch, not per datagram, so a blocked socket holds the caller for at
  // most sendWaitRounds waits. After that, datagrams that would block are skipped like other
  // failures.
  int waits = 0;
  for (size_t i = 0; i < s.count; ++i) {
    const State::Message& m = s.messages[i];
    for (size_t at = 0; at < m.size;) {
      const int len = static_cast<int>(std::min(m.segment, m.size - at));
      const int n = ::sendto(native(fd), reinterpret_cast<const char*>(m.data + at), len, 0,
                             reinterpret_cast<const sockaddr*>(&m.to), m.toLen);
      if (n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK && waits++ < s.limits.sendWaitRounds) {
        (void)waitSocket(fd, kWaitWrite, s.limits.sendWaitMs);
        continue;
      }
      at += static_cast<size_t>(len);  // sent, or it cannot go (unreachable, no buffer): the next may
    }
  }
  s.count = 0;
}

struct UdpReceiver::State {
  explicit State(const UdpLimits& l)
      : limits(l),
        buffers(std::make_unique_for_overwrite<uint8_t[]>(l.batch * l.datagram)),
        lengths(l.batch),
        addrs(l.batch) {}
  UdpLimits limits;
  std::unique_ptr<uint8_t[]> buffers;
  std::vector<size_t> lengths;
  std::vector<sockaddr_storage> addrs;
};

UdpReceiver::UdpReceiver(const UdpLimits& limits) : s_(std::make_unique<State>(limits)) {}
UdpReceiver::~UdpReceiver() = default;

// Returns how many slots were filled, from 0 when nothing is waiting up to the batch size. A
// failed read does not advance n, so its slot is used again. Skips are bounded: with a batch of 4,
// three bad reads are passed over and the fourth ends the call.
size_t UdpReceiver::receive(int fd) {
  State& s = *s_;
  size_t n = 0, skipped = 0;
  while (n < s.limits.batch) {
    int fromLen = sizeof(sockaddr_storage);
    const int got =
        ::recvfrom(native(fd), reinterpret_cast<char*>(s.buffers.get() + n * s.limits.datagram),
                   static_cast<int>(s.limits.datagram), 0, reinterpret_cast<sockaddr*>(&s.addrs[n]), &fromLen);
    if (got >= 0) {
      s.lengths[n++] = static_cast<size_t>(got);
      continue;
    }
    const int err = ::WSAGetLastError();
    // A datagram too big, or a stale ICMP report: the next may be fine.
    if ((err == WSAEMSGSIZE || err == WSAECONNRESET) && ++skipped < s.limits.batch) continue;
    break;
  }
  return n;
}

// Valid for i below the count of the last receive.
std::span<const uint8_t> UdpReceiver::datagram(size_t i) const {
  return {s_->buffers.get() + i * s_->limits.datagram, s_->lengths[i]};
}

const sockaddr_storage& UdpReceiver::source(size_t i) const { return s_->addrs[i]; }

}  // namespace lumaq::platform
