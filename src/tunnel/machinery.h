#pragma once
// What a Tunnel drives: a WireGuard device whose clear-text side is the
// virtual interface of a user-space TCP/IP stack. Tests put in their own.
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/inner_addr.h"
#include "wireguard/uapi.h"

namespace lumaq::tunnel {

class Machinery {
 public:
  virtual ~Machinery() = default;
  // One set operation of the configuration protocol; an error when the device refuses a setting.
  virtual Status set(const wg::Config& config) = 0;
  virtual Status up() = 0;
  // Closes the device, its UDP transport and the virtual interface; idempotent.
  virtual void close() = 0;
  // A TCP connection over the virtual interface, as a local stream socket.
  virtual Result<Fd> dial(const Context& ctx, InnerAddr addr, uint16_t port) = 0;
};

// Creates the virtual interface (one local address, no DNS, the MTU) and the
// device over it, with the device's logging off.
using MachineryFactory = std::function<Result<std::unique_ptr<Machinery>>(InnerAddr addr, int mtu)>;

// Our WireGuard device over the lwIP interface.
Result<std::unique_ptr<Machinery>> makeWireGuard(InnerAddr addr, int mtu);

}  // namespace lumaq::tunnel
