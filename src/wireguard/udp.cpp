#include "wireguard/udp.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace lumaq::wg {

namespace {

Result<Fd> openSocket(int family) {
  Fd fd(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fail(sysError(errno));
  const int one = 1;
  if (family == AF_INET6 && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
    return fail(sysError(errno));
  const int size = kSocketBuffer;
  // Past the system's cap only with the right to; smaller buffers still work.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return fd;
}

Status bindTo(const Fd& fd, int family, uint16_t port) {
  sockaddr_storage sa{};
  socklen_t len;
  if (family == AF_INET) {
    auto& s4 = reinterpret_cast<sockaddr_in&>(sa);
    s4.sin_family = AF_INET;
    s4.sin_port = htons(port);
    s4.sin_addr.s_addr = htonl(INADDR_ANY);
    len = sizeof s4;
  } else {
    auto& s6 = reinterpret_cast<sockaddr_in6&>(sa);
    s6.sin6_family = AF_INET6;
    s6.sin6_port = htons(port);
    s6.sin6_addr = in6addr_any;
    len = sizeof s6;
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0) return fail(sysError(errno));
  return {};
}

Result<uint16_t> boundPort(const Fd& fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return fail(sysError(errno));
  auto e = Endpoint::fromSockaddr(sa);
  if (!e) return fail("the socket has no IP address");
  return e->port;
}

Result<UdpSockets> bindOnce(uint16_t port) {
  UdpSockets s;
  auto v4 = openSocket(AF_INET);
  if (!v4) return fail(wrap("opening the IPv4 socket", v4.error()));
  if (auto ok = bindTo(*v4, AF_INET, port); !ok) return fail(wrap("binding the IPv4 socket", ok.error()));
  auto actual = boundPort(*v4);
  if (!actual) return fail(actual.error());
  s.v4 = std::move(*v4);
  s.port = *actual;
  auto v6 = openSocket(AF_INET6);
  if (!v6) {
    if (v6.error().code() == std::errc::address_family_not_supported) return s;
    return fail(wrap("opening the IPv6 socket", v6.error()));
  }
  if (auto ok = bindTo(*v6, AF_INET6, s.port); !ok) {
    if (ok.error().code() == std::errc::address_not_available) return s;  // IPv6 switched off
    return fail(wrap("binding the IPv6 socket", ok.error()));
  }
  s.v6 = std::move(*v6);
  return s;
}

}  // namespace

Result<UdpSockets> bindUdp(uint16_t port, uint32_t fwmark) {
  Result<UdpSockets> s = bindOnce(port);
  for (int i = 1; i < kBindAttempts && port == 0 && !s && s.error().code() == std::errc::address_in_use; ++i)
    s = bindOnce(port);
  if (!s) return s;
  if (auto ok = setFwmark(*s, fwmark); !ok) return fail(ok.error());
  return s;
}

Status setFwmark(const UdpSockets& sockets, uint32_t fwmark) {
  for (const Fd* fd : {&sockets.v4, &sockets.v6}) {
    if (!fd->valid()) continue;
    if (::setsockopt(fd->get(), SOL_SOCKET, SO_MARK, &fwmark, sizeof fwmark) != 0 && fwmark != 0)
      return fail(wrap("failed to set fwmark", sysError(errno)));
  }
  return {};
}

BatchSender::BatchSender()
    : msgs_(kIoBatch), iovs_(kIoBatch), addrs_(kIoBatch), runs_(kIoBatch), controls_(kIoBatch) {}

void BatchSender::send(const UdpSockets& sockets, const Outbox& out) {
  int batchFd = -1;
  const auto& ds = out.datagrams();
  for (size_t i = 0; i < ds.size();) {
    const auto& first = ds[i];
    const int fd = first.to.v6 ? sockets.v6.get() : sockets.v4.get();
    // A run: the same endpoint, next in the buffer, no longer than the
    // first; a shorter one ends it.
    size_t n = 1, total = first.size;
    while (segmentation_ && i + n < ds.size() && n < kMaxSegments) {
      const auto& prev = ds[i + n - 1];
      const auto& d = ds[i + n];
      if (!(d.to == first.to) || d.offset != prev.offset + prev.size || d.size > first.size ||
          total + d.size > kMaxSegmentedBytes)
        break;
      total += d.size;
      ++n;
      if (d.size < first.size) break;
    }
    const Run run{out.bytesOf(first).data(), total, n > 1 ? first.size : 0};
    i += n;
    if (fd < 0) continue;
    if (fd != batchFd || count_ == kIoBatch) {
      flush(batchFd);
      batchFd = fd;
    }
    add(run, first.to);
  }
  flush(batchFd);
}

void BatchSender::add(const Run& run, const Endpoint& to) {
  runs_[count_] = run;
  iovs_[count_] = {const_cast<uint8_t*>(run.data), run.size};
  mmsghdr& m = msgs_[count_];
  std::memset(&m, 0, sizeof m);
  m.msg_hdr.msg_namelen = to.toSockaddr(addrs_[count_]);
  m.msg_hdr.msg_name = &addrs_[count_];
  m.msg_hdr.msg_iov = &iovs_[count_];
  m.msg_hdr.msg_iovlen = 1;
  if (run.segment != 0) {
    m.msg_hdr.msg_control = controls_[count_].bytes;
    m.msg_hdr.msg_controllen = sizeof controls_[count_].bytes;
    cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const auto segment = static_cast<uint16_t>(run.segment);
    std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
  }
  ++count_;
}

void BatchSender::flush(int fd) {
  size_t done = 0;
  int waits = 0;
  while (done < count_) {
    const int n = ::sendmmsg(fd, msgs_.data() + done, static_cast<unsigned>(count_ - done), 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waits++ < kSendWaitRounds) {
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, kSendWaitMs);
      continue;
    }
    if (runs_[done].segment != 0 && (errno == EIO || errno == EINVAL || errno == EMSGSIZE || errno == EOPNOTSUPP)) {
      // The route or the kernel refuses segmentation: from now on each
      // datagram goes alone, starting with these.
      segmentation_ = false;
      sendApart(fd, done);
    }
    ++done;  // this one cannot go (unreachable, no buffer): the next may
  }
  count_ = 0;
}

void BatchSender::sendApart(int fd, size_t i) {
  const Run& run = runs_[i];
  const msghdr& h = msgs_[i].msg_hdr;
  for (size_t at = 0; at < run.size; at += run.segment)
    (void)::sendto(fd, run.data + at, std::min(run.segment, run.size - at), MSG_DONTWAIT,
                   static_cast<const sockaddr*>(h.msg_name), h.msg_namelen);
}

BatchReceiver::BatchReceiver()
    : buffers_(std::make_unique_for_overwrite<uint8_t[]>(kIoBatch * kMaxDatagram)),
      msgs_(kIoBatch),
      iovs_(kIoBatch),
      addrs_(kIoBatch) {
  for (size_t i = 0; i < kIoBatch; ++i) {
    iovs_[i] = {buffers_.get() + i * kMaxDatagram, kMaxDatagram};
    std::memset(&msgs_[i], 0, sizeof msgs_[i]);
    msgs_[i].msg_hdr.msg_name = &addrs_[i];
    msgs_[i].msg_hdr.msg_iov = &iovs_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
  }
}

size_t BatchReceiver::receive(int fd) {
  // The kernel overwrites only the lengths.
  for (auto& m : msgs_) m.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
  for (;;) {
    const int n = ::recvmmsg(fd, msgs_.data(), kIoBatch, MSG_DONTWAIT, nullptr);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return 0;
  }
}

}  // namespace lumaq::wg
