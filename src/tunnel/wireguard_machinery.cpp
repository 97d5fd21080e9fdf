// The machinery in use: our WireGuard device whose clear-text side is an lwIP
// virtual interface. The stack's packets go to the device to be sealed; the
// device's opened packets go to the stack.
#include <atomic>

#include "netstack/netstack.h"
#include "tunnel/machinery.h"
#include "tunnel/tunnel.h"
#include "wireguard/device.h"

namespace lumaq::tunnel {
namespace {

class WireGuardMachinery : public Machinery {
 public:
  static Result<std::unique_ptr<Machinery>> make(InnerAddr addr, int mtu) {
    auto self = std::unique_ptr<WireGuardMachinery>(new WireGuardMachinery());
    // The interface comes first and may send before the device exists; such
    // packets have nowhere to go and are dropped, as on a link that is down.
    auto net = netstack::Interface::create(std::move(addr), mtu, [to = &self->to_](std::span<const uint8_t> packet) {
      if (wg::Device* dev = to->load(std::memory_order_acquire)) dev->send(packet);
    });
    if (!net) return std::unexpected(net.error());
    self->net_ = std::move(*net);
    auto dev = wg::Device::create([net = self->net_.get()](std::span<const uint8_t> packet) { net->input(packet); });
    if (!dev) {
      self->net_->close();
      return std::unexpected(dev.error());
    }
    self->dev_ = std::move(*dev);
    self->dev_->setMtu(static_cast<size_t>(mtu));
    self->to_.store(self->dev_.get(), std::memory_order_release);
    return std::unique_ptr<Machinery>(std::move(self));
  }

  ~WireGuardMachinery() override { close(); }

  Status set(const wg::Config& config) override { return dev_->set(config); }
  Status up() override { return dev_->up(); }
  // The device first, so nothing more is delivered to the interface; then
  // the interface, after which it sends nothing more to the device.
  void close() override {
    if (dev_) dev_->close();
    if (net_) net_->close();
  }
  Result<Fd> dial(const Context& ctx, InnerAddr addr, uint16_t port) override { return net_->dial(ctx, addr, port); }

 private:
  WireGuardMachinery() = default;

  std::atomic<wg::Device*> to_{nullptr};  // where the interface's packets go
  std::unique_ptr<netstack::Interface> net_;
  std::unique_ptr<wg::Device> dev_;
};

}  // namespace

Result<std::unique_ptr<Machinery>> makeWireGuard(InnerAddr addr, int mtu) {
  return WireGuardMachinery::make(addr, mtu);
}

Result<std::unique_ptr<Tunnel>> Tunnel::Start(std::string_view privateKey, InnerAddr addr, uint16_t port) {
  return Start(privateKey, std::move(addr), port, makeWireGuard,
               [](std::string_view endpoint) { return resolve(endpoint); });
}

}  // namespace lumaq::tunnel
