#pragma once
// UDP sockets for bulk traffic: many datagrams per system call where the system has such calls.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "platform/fd.h"
#include "platform/net.h"

namespace lumaq::platform {

// A non-blocking UDP socket of the family (an IPv6 one carries IPv6 only), with buffers of up to
// bufferBytes each way (more than the system's cap where the process has the right to).
std::expected<Fd, std::error_code> openUdp(int family, int bufferBytes);
// Binds to the family's any-address and the port (0: the system chooses); returns the port bound.
std::expected<uint16_t, std::error_code> bindUdp(int fd, int family, uint16_t port);
// The routing mark of the socket's packets; only 0 where the system has no marks.
std::error_code setMark(int fd, uint32_t mark);

struct UdpLimits {
  size_t batch;        // datagrams per flush or receive
  size_t datagram;     // largest datagram received
  int sendWaitMs;      // a full send buffer is waited on this long ...
  int sendWaitRounds;  // ... this many times before a datagram is dropped
};

// Collects datagrams for one socket and sends them when flushed. A message may be a run of datagrams cut
// from one buffer (every one `segment` bytes long but the last, which may be shorter); segmenting() says
// whether the system cuts runs up itself, so that building them pays. What cannot go is dropped, as the
// network would.
class UdpSender {
 public:
  explicit UdpSender(const UdpLimits& limits);
  ~UdpSender();
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;

  bool segmenting() const;
  bool full() const;
  // The bytes must stay in place until the flush; segment is 0 for a lone datagram.
  void add(std::span<const uint8_t> bytes, size_t segment, const sockaddr_storage& to, socklen_t toLen);
  void flush(int fd);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Reads up to a batch of datagrams from a socket into buffers kept for its life.
class UdpReceiver {
 public:
  explicit UdpReceiver(const UdpLimits& limits);
  ~UdpReceiver();
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;

  // The number read, 0 when none is waiting.
  size_t receive(int fd);
  std::span<const uint8_t> datagram(size_t i) const;
  const sockaddr_storage& source(size_t i) const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace lumaq::platform
