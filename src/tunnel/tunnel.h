#pragma once
// The app's user-space WireGuard tunnel: one private key, one inner IPv4
// address, and the peers last applied to its device.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/inner_addr.h"
#include "tunnel/machinery.h"
#include "tunnel/peers.h"
#include "tunnel/resolve.h"

namespace lumaq::tunnel {

// A TCP peer inside the tunnel: there is no DNS there, so it is an address.
struct DialAddress {
  InnerAddr ip;  // IPv4
  uint16_t port = 0;
};

class Tunnel {
 public:
  // Up and without peers. Port 0 lets the system choose the UDP port.
  static Result<std::unique_ptr<Tunnel>> Start(std::string_view privateKey, InnerAddr addr, uint16_t port);
  // The same over other machinery and another resolver.
  static Result<std::unique_ptr<Tunnel>> Start(std::string_view privateKey, InnerAddr addr, uint16_t port,
                                               const MachineryFactory& makeMachinery, Resolver resolve);

  // Brings the device's peers in line with the list in one set operation,
  // sending only the differences. Calls run one after another.
  Status SetPeers(const std::vector<Peer>& peers);

  // Ends the tunnel for good; dialing fails from then on. Takes no lock.
  void Close();

  // A TCP connection through the tunnel, bounded by the context. Takes no lock.
  Result<Fd> DialContext(const Context& ctx, const DialAddress& to);
  // The same for "tcp" and an "a.b.c.d:port" text.
  Result<Fd> DialContext(const Context& ctx, std::string_view network, std::string_view address);

  InnerAddr addr() const { return addr_; }

  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

 private:
  Tunnel(std::unique_ptr<Machinery> dev, InnerAddr addr, Resolver resolve);

  std::unique_ptr<Machinery> dev_;
  InnerAddr addr_;
  Resolver resolve_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;    // serialises SetPeers and guards peers_
  PeerTable peers_;  // as last applied to dev_
};

}  // namespace lumaq::tunnel
