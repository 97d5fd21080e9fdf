/*
 * Keeps the interface's Vif and the process-wide stack in step, leaving the protocol work to Vif,
 * Stack and Conn. create() registers the Vif under an id, input() passes packets on with that id,
 * and dial() starts connections on the Vif until close() takes it out of the stack. What changes
 * or tests the Vif's state after that does so under the core lock.
 */
#include "netstack/netstack.h"

#include <cstring>

#include "netstack/conn.h"
#include "netstack/stack.h"
#include "netstack/vif.h"

namespace lumaq::netstack {

namespace {
constexpr int kMinMtu = 576;  // every IPv4 host takes datagrams of this size
constexpr int kMaxMtu = 65535;
constexpr std::string_view kClosed = "interface closed";

ip4_addr_t ip4Of(const InnerAddr& addr) {
  ip4_addr_t out;
  std::memcpy(&out.addr, addr.bytes().data(), sizeof out.addr);
  return out;
}
}  // namespace

Result<std::unique_ptr<Interface>> Interface::create(InnerAddr addr, int mtu,
                                                     std::function<void(std::span<const uint8_t>)> output) {
  if (!addr.is4()) return fail("netstack: the interface address must be IPv4");
  if (mtu < kMinMtu || mtu > kMaxMtu) return failf("netstack: MTU {} out of range", mtu);
  auto vif = std::make_shared<Vif>();
  vif->addr = ip4Of(addr);
  vif->mtu = mtu;
  vif->output = std::move(output);
  CoreLock lock;
  vif->id = Stack::get().nextIdLocked();
  // The Vif joins the stack only once it has opened, so a failed open returns with nothing
  // registered to take out again.
  if (auto ok = vif->openLocked(); !ok) return fail(ok.error());
  Stack::get().addVifLocked(vif);
  return std::unique_ptr<Interface>(new Interface(std::move(vif)));
}

void Interface::input(std::span<const uint8_t> packet) { Stack::get().input(vif_->id, packet); }

Result<Fd> Interface::dial(const Context& ctx, InnerAddr addr, uint16_t port) {
  if (!addr.is4()) return fail("netstack: the address to dial must be IPv4");
  if (ctx.done()) return fail(ctx.err());
  auto ends = Conn::socketPair();
  if (!ends) return fail(ends.error());
  std::shared_ptr<Conn> conn;
  {
    CoreLock lock;
    // Tested under the same lock that starts the connection, so close() cannot slip in between.
    // The lock ends with this block, before awaitOpen: held through the wait, it would keep out
    // the packets that complete the handshake.
    if (vif_->closed) return fail(std::string(kClosed));
    auto started = Conn::connectLocked(*vif_, std::move(*ends), ip4Of(addr), port);
    if (!started) return fail(started.error());
    conn = std::move(*started);
  }
  return conn->awaitOpen(ctx);
}

void Interface::pacePathsFrom(std::chrono::steady_clock::duration shortest) {
  CoreLock lock;
  vif_->pacedFrom = shortest;
}

void Interface::close() {
  CoreLock lock;
  if (vif_->closed) return;
  vif_->closeLocked(Error(std::string(kClosed)));
  Stack::get().removeVifLocked(vif_->id);
}

Interface::~Interface() { close(); }

}  // namespace lumaq::netstack
