/*
 * Binds the device's sockets and turns an outbox into as few system calls as the platform allows.
 * IPv4 is bound first, and the port it received is then requested for IPv6, so both families share
 * one number. When sending, neighbouring datagrams are gathered into runs, and runs for one socket
 * collect in a batch that is flushed when the socket changes, the batch is full or the outbox
 * ends.
 */
#include "wireguard/udp.h"

namespace lumaq::wg {

namespace {

constexpr platform::UdpLimits kLimits{kIoBatch, kMaxDatagram, kSendWaitMs, kSendWaitRounds};

Result<Fd> openSocket(int family) {
  auto fd = platform::openUdp(family, kSocketBuffer);
  if (!fd) return fail(sysError(fd.error()));
  return std::move(*fd);
}

Result<uint16_t> bindTo(const Fd& fd, int family, uint16_t port) {
  auto bound = platform::bindUdp(fd.get(), family, port);
  if (!bound) return fail(sysError(bound.error()));
  return *bound;
}

Result<UdpSockets> bindOnce(uint16_t port) {
  UdpSockets s;
  auto v4 = openSocket(AF_INET);
  if (!v4) return fail(wrap("opening the IPv4 socket", v4.error()));
  auto actual = bindTo(*v4, AF_INET, port);
  if (!actual) return fail(wrap("binding the IPv4 socket", actual.error()));
  s.v4 = std::move(*v4);
  s.port = *actual;
  auto v6 = openSocket(AF_INET6);
  if (!v6) {
    // A system without IPv6 still gets a usable result: v6 stays not valid, and the sender skips
    // datagrams meant for it.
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
  // Only a port chosen by the system is worth another round, since the number IPv4 received may be
  // taken on IPv6. A port the caller named is tried once.
  for (int i = 1; i < kBindAttempts && port == 0 && !s && s.error().code() == std::errc::address_in_use; ++i)
    s = bindOnce(port);
  if (!s) return s;
  if (auto ok = setFwmark(*s, fwmark); !ok) return fail(ok.error());
  return s;
}

Status setFwmark(const UdpSockets& sockets, uint32_t fwmark) {
  for (const Fd* fd : {&sockets.v4, &sockets.v6}) {
    if (!fd->valid()) continue;
    if (auto ec = platform::setMark(fd->get(), fwmark)) return fail(wrap("failed to set fwmark", sysError(ec)));
  }
  return {};
}

BatchSender::BatchSender() : out_(kLimits) {}

void BatchSender::send(const UdpSockets& sockets, const Outbox& out) {
  int batchFd = -1;
  const auto& ds = out.datagrams();
  for (size_t i = 0; i < ds.size();) {
    const auto& first = ds[i];
    const int fd = first.to.v6 ? sockets.v6.get() : sockets.v4.get();
    // A run: the same endpoint, next in the buffer, no longer than the
    // first; a shorter one ends it.
    size_t n = 1, total = first.size;
    // With sizes 1400, 1400 and 600 in a row to one endpoint, and the limits allowing it, the run
    // is 3400 bytes cut every 1400. segmenting() is asked at each step because the sender may stop
    // taking such messages.
    while (out_.segmenting() && i + n < ds.size() && n < kMaxSegments) {
      const auto& prev = ds[i + n - 1];
      const auto& d = ds[i + n];
      if (!(d.to == first.to) || d.offset != prev.offset + prev.size || d.size > first.size ||
          total + d.size > kMaxSegmentedBytes)
        break;
      total += d.size;
      ++n;
      if (d.size < first.size) break;
    }
    // One span can cover the whole run because the offset check above admitted only datagrams
    // without a gap between them.
    const std::span<const uint8_t> run(out.bytesOf(first).data(), total);
    // Advancing before the socket check drops a whole run that has no socket, instead of looping
    // on it.
    i += n;
    if (fd < 0) continue;
    if (fd != batchFd || out_.full()) {
      if (batchFd >= 0) out_.flush(batchFd);
      batchFd = fd;
    }
    sockaddr_storage to;
    const socklen_t toLen = first.to.toSockaddr(to);
    // The second argument is the size to cut at; 0 marks a single datagram.
    out_.add(run, n > 1 ? first.size : 0, to, toLen);
  }
  if (batchFd >= 0) out_.flush(batchFd);
}

BatchReceiver::BatchReceiver() : in_(kLimits) {}

}  // namespace lumaq::wg
