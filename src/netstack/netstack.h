#pragma once
// The tunnel's clear-text side: a virtual interface of the process's user-space TCP/IP stack (lwIP), through
// which TCP connections are dialed. A connection is handed out as one end of a local stream socket pair, so
// its users deal with an ordinary socket.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/inner_addr.h"

namespace lumaq::netstack {

struct Vif;

class Interface {
 public:
  // lwIP is started once per process (tcpip_init on first use). Creates a virtual interface with exactly one IPv4
  // address (/32 or a suitable netmask; it is the default route for this interface's traffic), the given MTU (1420 in
  // use), no DNS servers. `output` gets every IP packet the stack sends on this interface (called on lwIP's thread; it
  // hands it to the WireGuard device). It runs with the stack's lock held: it may call input() of any interface, but
  // not close() or dial(); it is never called once close() has returned.
  static Result<std::unique_ptr<Interface>> create(InnerAddr addr, int mtu,
                                                   std::function<void(std::span<const uint8_t>)> output);
  // An inbound IP packet from the tunnel (any thread; copies the data). It is processed on the calling thread,
  // so lwIP's answers (ACKs) go to `output` on that thread too, before input returns; from within `output` it
  // is queued instead. An empty packet ends a burst: a feeder that sends one after each burst of packets lets
  // the interface hand a connection's bytes of a whole burst to its socket at once, at that mark; once it
  // sent one, it must end every burst so.
  void input(std::span<const uint8_t> packet);
  // Opens a TCP connection through this interface to addr:port; returns one end of a local stream socket pair
  // (AF_UNIX SOCK_STREAM) whose other end is relayed to and from the lwIP connection. The context's deadline and
  // cancellation end the attempt (error texts like "context deadline exceeded"/"context canceled" from the Context,
  // "connection refused" on RST, "interface closed" after close()). Once open, a reset by the peer reaches the
  // socket as ECONNRESET after every byte that arrived, provided the application has sent something on it
  // (see conn.h; without that it reads as EOF).
  Result<Fd> dial(const Context& ctx, InnerAddr addr, uint16_t port);
  // Connections whose handshake round trip is shorter than `shortest` are not paced (from then on; some 4 ms
  // unless set). A test's path may be near on a machine whose timer or load stretches the round trip it times.
  void pacePathsFrom(std::chrono::steady_clock::duration shortest);
  // Removes the interface: every connection ends (their sockets see EOF/reset), later dials fail. Idempotent; the
  // destructor calls it.
  void close();
  ~Interface();

  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;

 private:
  explicit Interface(std::shared_ptr<Vif> vif) : vif_(std::move(vif)) {}
  std::shared_ptr<Vif> vif_;
};

}  // namespace lumaq::netstack
