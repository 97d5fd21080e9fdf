#pragma once
// The device's UDP side: one non-blocking socket per address family on the
// same port, and batched reads and writes into buffers kept for the device's
// life.
#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/fd.h"
#include "wireguard/constants.h"
#include "wireguard/endpoint.h"
#include "wireguard/outbox.h"
#include "platform/udp.h"

namespace lumaq::wg {

struct UdpSockets {
  Fd v4;
  Fd v6;  // not valid when the system has no IPv6
  uint16_t port = 0;
};

// Binds both families to the port; with port 0 the system chooses one that
// is free for both.
Result<UdpSockets> bindUdp(uint16_t port, uint32_t fwmark);
Status setFwmark(const UdpSockets& sockets, uint32_t fwmark);

// Sends an Outbox's datagrams, each on the socket of its family, a batch
// per system call where the system has one. Runs of equal datagrams to one
// endpoint that lie side by side go as one message that the system cuts up
// (UDP segmentation offload) while it takes those. A full send buffer is
// waited on briefly; what still does not fit is dropped, as the network would.
class BatchSender {
 public:
  BatchSender();
  void send(const UdpSockets& sockets, const Outbox& out);

 private:
  platform::UdpSender out_;
};

// Reads up to a batch of datagrams from one socket.
class BatchReceiver {
 public:
  BatchReceiver();
  // The number of datagrams read (0 when none is waiting).
  size_t receive(int fd) { return in_.receive(fd); }
  std::span<const uint8_t> datagram(size_t i) const { return in_.datagram(i); }
  const sockaddr_storage& source(size_t i) const { return in_.source(i); }

 private:
  platform::UdpReceiver in_;
};

}  // namespace lumaq::wg
