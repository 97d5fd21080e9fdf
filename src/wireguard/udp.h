#pragma once
// The device's UDP side: one non-blocking socket per address family on the
// same port, and batched reads and writes (recvmmsg, sendmmsg) into
// buffers kept for the device's life.
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "wireguard/constants.h"
#include "wireguard/endpoint.h"
#include "wireguard/outbox.h"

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
// per system call. Runs of equal datagrams to one endpoint that lie side by
// side go as one message that the kernel cuts up (UDP segmentation offload)
// while the kernel takes those. A full send buffer is waited on briefly;
// what still does not fit is dropped, as the network would.
class BatchSender {
 public:
  BatchSender();
  void send(const UdpSockets& sockets, const Outbox& out);

 private:
  struct Run {
    const uint8_t* data;
    size_t size;     // of all its datagrams
    size_t segment;  // the size of each but the last; 0 for a lone datagram
  };
  void add(const Run& run, const Endpoint& to);
  void flush(int fd);
  void sendApart(int fd, size_t i);

  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iovs_;
  std::vector<sockaddr_storage> addrs_;
  std::vector<Run> runs_;
  struct Control {
    alignas(cmsghdr) uint8_t bytes[CMSG_SPACE(sizeof(uint16_t))];
  };
  std::vector<Control> controls_;
  size_t count_ = 0;
  bool segmentation_ = true;
};

// Reads up to a batch of datagrams from one socket.
class BatchReceiver {
 public:
  BatchReceiver();
  // The number of datagrams read (0 when none is waiting).
  size_t receive(int fd);
  std::span<const uint8_t> datagram(size_t i) const { return {buffers_.get() + i * kMaxDatagram, msgs_[i].msg_len}; }
  const sockaddr_storage& source(size_t i) const { return addrs_[i]; }

 private:
  std::unique_ptr<uint8_t[]> buffers_;
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iovs_;
  std::vector<sockaddr_storage> addrs_;
};

}  // namespace lumaq::wg
