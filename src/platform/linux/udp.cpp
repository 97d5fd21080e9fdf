/*
 * Sends and receives UDP datagrams in batches, many per system call. A sender collects messages
 * with add() until full() and passes them to the kernel in flush(); a receiver fills fixed slots
 * in receive(), which datagram() and source() then read by index. Both allocate their arrays once
 * for the batch size, and the kernel's message headers point into those arrays. When segmentation
 * is refused, the sender falls back to single datagrams and reports this through segmenting().
 */
#include "platform/udp.h"

#include "platform/address.h"

#include <netinet/udp.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace lumaq::platform {

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

}  // namespace

std::expected<Fd, std::error_code> openUdp(int family, int bufferBytes) {
  Fd fd(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(lastError());
  const int one = 1;
  // An IPv6 socket limited to IPv6 leaves the same port free for a separate IPv4 socket.
  if (family == AF_INET6 && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
    return std::unexpected(lastError());
  // Past the system's cap only with the right to; smaller buffers still work.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes, sizeof bufferBytes) != 0)
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUFFORCE, &bufferBytes, sizeof bufferBytes) != 0)
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
  return fd;
}

// With port 0 the system picks a free port, so the bound address is read back to learn which one.
std::expected<uint16_t, std::error_code> bindUdp(int fd, int family, uint16_t port) {
  auto [sa, len] = anyAddress(family, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) return std::unexpected(lastError());
  // getsockname takes the room available here and overwrites it with the length used.
  len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return std::unexpected(lastError());
  return portOf(sa);
}

std::error_code setMark(int fd, uint32_t mark) {
  // Setting a mark needs a privilege; a failure matters only when a nonzero mark was asked for.
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0 && mark != 0) return lastError();
  return {};
}

// sendmmsg with UDP segmentation offload: a run is one message that the kernel cuts up, while the kernel
// and the route take those.
struct UdpSender::State {
  struct Control {
    // Room for one control message holding the 16-bit segment size, aligned because it is accessed
    // as a cmsghdr.
    alignas(cmsghdr) uint8_t bytes[CMSG_SPACE(sizeof(uint16_t))];
  };
  struct Run {
    const uint8_t* data;
    size_t size;
    size_t segment;
  };
  // The vectors get their full size here and are not resized later, since msgs keeps pointers into
  // addrs, iovs and controls.
  explicit State(const UdpLimits& l)
      : limits(l), msgs(l.batch), iovs(l.batch), addrs(l.batch), runs(l.batch), controls(l.batch) {}

  UdpLimits limits;
  std::vector<mmsghdr> msgs;
  std::vector<iovec> iovs;
  std::vector<sockaddr_storage> addrs;
  std::vector<Run> runs;
  std::vector<Control> controls;
  size_t count = 0;
  bool segmentation = true;

  // Sends a run as separate datagrams: 3000 bytes with a segment of 1200 go out as 1200, 1200 and
  // 600. The segment must not be zero, or the loop would not advance. Failures are ignored, as UDP
  // may lose datagrams anyway.
  void sendApart(int fd, size_t i) const {
    const Run& run = runs[i];
    const msghdr& h = msgs[i].msg_hdr;
    for (size_t at = 0; at < run.size; at += run.segment)
      (void)::sendto(fd, run.data + at, std::min(run.segment, run.size - at), MSG_DONTWAIT,
                     static_cast<const sockaddr*>(h.msg_name), h.msg_namelen);
  }
};

UdpSender::UdpSender(const UdpLimits& limits) : s_(std::make_unique<State>(limits)) {}
UdpSender::~UdpSender() = default;

bool UdpSender::segmenting() const { return s_->segmentation; }

bool UdpSender::full() const { return s_->count == s_->limits.batch; }

// Queues one message without copying its bytes, so they must stay valid and unchanged until
// flush() returns; the address is copied. Call it only while full() is false, because the index is
// not checked. A segment of 0 means one plain datagram without a control message.
void UdpSender::add(std::span<const uint8_t> bytes, size_t segment, const sockaddr_storage& to, socklen_t toLen) {
  State& s = *s_;
  const size_t i = s.count;
  s.runs[i] = {bytes.data(), bytes.size(), segment};
  s.iovs[i] = {const_cast<uint8_t*>(bytes.data()), bytes.size()};
  std::memcpy(&s.addrs[i], &to, toLen);
  mmsghdr& m = s.msgs[i];
  std::memset(&m, 0, sizeof m);
  m.msg_hdr.msg_namelen = toLen;
  m.msg_hdr.msg_name = &s.addrs[i];
  m.msg_hdr.msg_iov = &s.iovs[i];
  m.msg_hdr.msg_iovlen = 1;
  if (segment != 0) {
    m.msg_hdr.msg_control = s.controls[i].bytes;
    m.msg_hdr.msg_controllen = sizeof s.controls[i].bytes;
    cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const auto size = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &size, sizeof size);
  }
  ++s.count;
}

void UdpSender::flush(int fd) {
  State& s = *s_;
  size_t done = 0;
  // The wait budget is for the whole flush, not for each message, which bounds the time spent on a
  // blocked socket to about sendWaitRounds times sendWaitMs.
  int waits = 0;
  while (done < s.count) {
    const int n = ::sendmmsg(fd, s.msgs.data() + done, static_cast<unsigned>(s.count - done), 0);
    if (n > 0) {
      // sendmmsg may stop early and return how many went out. The error of the message it stopped
      // at shows on the next call, which starts with that message, so errno below belongs to
      // msgs[done].
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waits++ < s.limits.sendWaitRounds) {
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, s.limits.sendWaitMs);
      continue;
    }
    // Plain datagrams with the same errors are just skipped; only a run can be sent again in
    // smaller parts.
    if (s.runs[done].segment != 0 && (errno == EIO || errno == EINVAL || errno == EMSGSIZE || errno == EOPNOTSUPP)) {
      // The route or the kernel refuses segmentation: from now on each
      // datagram goes alone, starting with these.
      s.segmentation = false;
      s.sendApart(fd, done);
    }
    ++done;  // this one cannot go (unreachable, no buffer): the next may
  }
  // Everything was sent or given up, so the batch is empty and the callers' buffers may be reused.
  s.count = 0;
}

struct UdpReceiver::State {
  explicit State(const UdpLimits& l)
      : limits(l),
        buffers(std::make_unique_for_overwrite<uint8_t[]>(l.batch * l.datagram)),
        msgs(l.batch),
        iovs(l.batch),
        addrs(l.batch) {
    for (size_t i = 0; i < l.batch; ++i) {
      // Slot i begins at i * datagram: with slots of 2048 bytes, slot 3 begins at 6144. A longer
      // datagram is cut to the slot's size.
      iovs[i] = {buffers.get() + i * l.datagram, l.datagram};
      std::memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
  }
  UdpLimits limits;
  std::unique_ptr<uint8_t[]> buffers;
  std::vector<mmsghdr> msgs;
  std::vector<iovec> iovs;
  std::vector<sockaddr_storage> addrs;
};

UdpReceiver::UdpReceiver(const UdpLimits& limits) : s_(std::make_unique<State>(limits)) {}
UdpReceiver::~UdpReceiver() = default;

// Returns how many slots were filled, from index 0 up. An error gives 0 just like an empty queue,
// so callers cannot tell them apart here.
size_t UdpReceiver::receive(int fd) {
  State& s = *s_;
  // The kernel overwrites only the lengths.
  for (auto& m : s.msgs) m.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
  for (;;) {
    const int n = ::recvmmsg(fd, s.msgs.data(), static_cast<unsigned>(s.limits.batch), MSG_DONTWAIT, nullptr);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return 0;
  }
}

// The index must be below the count of the last receive(); the next receive() overwrites the bytes
// and the source address.
std::span<const uint8_t> UdpReceiver::datagram(size_t i) const {
  return {s_->buffers.get() + i * s_->limits.datagram, s_->msgs[i].msg_len};
}

const sockaddr_storage& UdpReceiver::source(size_t i) const { return s_->addrs[i]; }

}  // namespace lumaq::platform
