/*
 * Ties the device, its peers and the dialling of connections into one tunnel. Start configures the
 * device and brings it up before a Tunnel exists; SetPeers then sends it differences against
 * peers_, under mu_. Close and the dial calls share the atomic closed_ instead of that lock, so
 * closing does not wait for an endpoint lookup.
 */
#include "tunnel/tunnel.h"

#include <charconv>

#include "base/wipe.h"

#include "tunnel/hostport.h"
#include "tunnel/keys.h"

namespace lumaq::tunnel {
namespace {

constexpr int kMtu = 1420;

// The whole text must be digits: "80x" stops the parse early, "65536" is above 0xFFFF, and a sign
// or an empty text is refused. Port 0 passes.
Result<uint16_t> parsePort(std::string_view address, std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 0xFFFF) {
    return failf("address {}: invalid port", address);
  }
  return static_cast<uint16_t>(value);
}

}  // namespace

Tunnel::Tunnel(std::unique_ptr<Machinery> dev, InnerAddr addr, Resolver resolve)
    : dev_(std::move(dev)), addr_(std::move(addr)), resolve_(std::move(resolve)) {}

Tunnel::~Tunnel() { Close(); }

Result<std::unique_ptr<Tunnel>> Tunnel::Start(std::string_view privateKey, InnerAddr addr, uint16_t port,
                                              const MachineryFactory& makeMachinery, Resolver resolve) {
  auto key = decodeKey(privateKey);
  if (!key) return std::unexpected(wrap("private key", key.error()));
  // A wg::Key wipes itself when it goes.
  const wg::Config config = deviceConfig(wg::Key(*key), port);
  // The decoded array has no wiping of its own; clearing it here covers every return below.
  wipe(*key);
  if (!addr.is4()) return fail("the inner address must be IPv4");

  auto dev = makeMachinery(addr, kMtu);
  if (!dev) return std::unexpected(dev.error());
  // The private key and port are set before up(). On failure no Tunnel owns the device yet, so it
  // is closed by hand.
  if (auto applied = (*dev)->set(config); !applied) {
    (*dev)->close();
    return std::unexpected(applied.error());
  }
  if (auto s = (*dev)->up(); !s) {
    (*dev)->close();
    return std::unexpected(s.error());
  }
  return std::unique_ptr<Tunnel>(new Tunnel(std::move(*dev), std::move(addr), std::move(resolve)));
}

Status Tunnel::SetPeers(const std::vector<Peer>& peers) {
  // Held through lookups and set(), so two calls cannot compare against the same old table.
  std::lock_guard lock(mu_);
  auto change = changePeers(peers_, peers, resolve_);
  if (!change) return std::unexpected(change.error());
  if (!change->config.empty()) {
    if (auto s = dev_->set(change->config); !s) return s;
  }
  // Stored only once the device has taken the config; after a refusal the next call still compares
  // with the earlier table.
  peers_ = std::move(change->table);
  if (change->problems.empty()) return {};
  // An error here does not mean nothing was applied: the peers are in place, and only some
  // endpoints did not resolve.
  return std::unexpected(join(change->problems));
}

void Tunnel::Close() {
  // The exchange lets one caller through, so the destructor may follow an explicit Close.
  if (closed_.exchange(true)) return;
  dev_->close();
}

Result<Fd> Tunnel::DialContext(const Context& ctx, const DialAddress& to) {
  if (!to.ip.is4()) return failf("dial tcp {}: the address must be IPv4", to.ip.str());
  if (closed_.load()) return failf("dial tcp {}:{}: the tunnel is closed", to.ip.str(), to.port);
  return dev_->dial(ctx, to.ip, to.port);
}

Result<Fd> Tunnel::DialContext(const Context& ctx, std::string_view network, std::string_view address) {
  if (network != "tcp" && network != "tcp4") return failf("dial {}: unknown network {}", network, network);
  auto split = splitHostPort(address);
  if (!split) return std::unexpected(wrap(fmt::format("dial {} {}", network, address), split.error()));
  // The host has to parse as an address; resolve_ is not consulted for dialling.
  auto host = InnerAddr::parse(split->host);
  if (!host || !host->is4()) return failf("dial {} {}: the address must be IPv4", network, address);
  auto port = parsePort(address, split->port);
  if (!port) return std::unexpected(port.error());
  return DialContext(ctx, DialAddress{*host, *port});
}

}  // namespace lumaq::tunnel
