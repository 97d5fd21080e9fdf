#include "tunnel/peers.h"

#include <fmt/format.h>

#include "tunnel/keys.h"

namespace lumaq::tunnel {
namespace {

// The lines of one added or changed peer. An empty endpoint or a keepalive
// of 0 writes no line, so the device keeps what it had for that peer.
void appendPeer(std::string& config, std::string_view hexPublic, const Peer& p) {
  config += fmt::format("public_key={}\nreplace_allowed_ips=true\nallowed_ip={}/32\n", hexPublic, p.IP.str());
  if (!p.Endpoint.empty()) config += fmt::format("endpoint={}\n", p.Endpoint);
  if (p.Keepalive > 0) config += fmt::format("persistent_keepalive_interval={}\n", p.Keepalive);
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
    auto hexPublic = hexKey(p.PublicKey);
    if (!hexPublic) return std::unexpected(wrap(fmt::format("peer {}", p.IP.str()), hexPublic.error()));
    if (!p.IP.is4()) return failf("peer {}: the inner address must be IPv4", p.PublicKey);

    const bool unchanged = old != applied.end() && old->second == p;
    if (!unchanged) appendPeer(change.config, *hexPublic, p);
    change.table.insert_or_assign(p.PublicKey, std::move(p));
  }
  for (const auto& [key, peer] : applied) {
    if (change.table.contains(key)) continue;
    // The key was accepted when the peer was applied, so it converts again.
    auto hexPublic = hexKey(key);
    if (hexPublic) change.config += fmt::format("public_key={}\nremove=true\n", *hexPublic);
  }
  return change;
}

std::string deviceConfig(std::string_view hexPrivateKey, int listenPort) {
  std::string config = fmt::format("private_key={}\n", hexPrivateKey);
  if (listenPort != 0) config += fmt::format("listen_port={}\n", listenPort);
  return config;
}

}  // namespace lumaq::tunnel
