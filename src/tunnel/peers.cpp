/*
 * Works out the settings that take a device from the peers applied last time to the wanted ones,
 * without touching the device itself. changePeers makes two passes: the first resolves, checks and
 * compares each wanted peer, the second goes through the applied table for peers no longer wanted.
 * The caller sends the resulting config and keeps the resulting table as the applied one for the
 * next call.
 */
#include "tunnel/peers.h"

#include <fmt/format.h>

#include <algorithm>

#include "tunnel/keys.h"

namespace lumaq::tunnel {
namespace {

constexpr int kMaxKeepalive = 65535;  // what the device's setting holds

// A 32-bit prefix covers one address. The four bytes are copied unchecked, so the caller must have
// tested is4() first.
wg::Prefix hostPrefix(const InnerAddr& ip) {
  wg::Prefix p{.bits = 32};
  std::copy_n(ip.bytes().begin(), 4, p.addr.begin());
  return p;
}

// The settings of one added or changed peer. An empty endpoint or a
// keepalive of 0 writes none, so the device keeps what it had for that peer.
Status appendPeer(wg::Config& config, const wg::Key& key, const Peer& p) {
  config.push_back(wg::set::PublicKey{key});
  // Without this, a peer whose inner address changed would keep the old one beside the new.
  config.push_back(wg::set::ReplaceAllowedIps{});
  config.push_back(wg::set::AllowedIp{hostPrefix(p.IP)});
  if (!p.Endpoint.empty()) {
    auto endpoint = wg::parseEndpoint(p.Endpoint);
    if (!endpoint) return fail(endpoint.error());
    config.push_back(wg::set::PeerEndpoint{*endpoint});
  }
  // The cast loses nothing: changePeers has already refused values above 65535.
  if (p.Keepalive > 0) config.push_back(wg::set::PersistentKeepalive{static_cast<uint16_t>(p.Keepalive)});
  return {};
}

}  // namespace

Result<PeerChange> changePeers(const PeerTable& applied, const std::vector<Peer>& wanted, const Resolver& resolve) {
  PeerChange change;
  for (const Peer& want : wanted) {
    Peer p = want;
    const auto old = applied.find(p.PublicKey);
    if (!p.Endpoint.empty()) {
      if (auto resolved = resolve(p.Endpoint)) {
        p.Endpoint = std::move(*resolved);
      } else {
        change.problems.push_back(wrap(fmt::format("peer {}", p.IP.str()), resolved.error()));
        p.Endpoint = old != applied.end() ? old->second.Endpoint : std::string();
      }
    }
    auto key = decodeKey(p.PublicKey);
    if (!key) return std::unexpected(wrap(fmt::format("peer {}", p.IP.str()), key.error()));
    if (!p.IP.is4()) return failf("peer {}: the inner address must be IPv4", p.PublicKey);
    if (p.Keepalive > kMaxKeepalive) {
      return failf("peer {}: a keepalive of {} seconds is more than {}", p.IP.str(), p.Keepalive, kMaxKeepalive);
    }

    // Both sides hold resolved endpoints, so a name that now gives another address counts as a
    // change, while one that gives the same address sends nothing.
    const bool unchanged = old != applied.end() && old->second == p;
    if (!unchanged) {
      if (auto s = appendPeer(change.config, wg::Key(*key), p); !s) return std::unexpected(s.error());
    }
    change.table.insert_or_assign(p.PublicKey, std::move(p));
  }
  for (const auto& [text, peer] : applied) {
    if (change.table.contains(text)) continue;
    // The key was accepted when the peer was applied, so it decodes again.
    auto key = decodeKey(text);
    if (!key) continue;
    change.config.push_back(wg::set::PublicKey{wg::Key(*key)});
    change.config.push_back(wg::set::Remove{});
  }
  return change;
}

wg::Config deviceConfig(const wg::Key& privateKey, uint16_t listenPort) {
  wg::Config config{wg::set::PrivateKey{privateKey}};
  if (listenPort != 0) config.push_back(wg::set::ListenPort{listenPort});
  return config;
}

}  // namespace lumaq::tunnel
