#pragma once
// The wanted peers of a tunnel and the set operation that brings the device
// from the peers applied last time to the wanted ones.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/inner_addr.h"
#include "tunnel/resolve.h"
#include "wireguard/uapi.h"

namespace lumaq::tunnel {

struct Peer {
  std::string PublicKey;  // standard base64 key text
  InnerAddr IP;           // the only address routed to this peer
  std::string Endpoint;   // host:port, empty for none
  int64_t Keepalive = 0;  // seconds; 0 or less for none

  friend bool operator==(const Peer&, const Peer&) = default;
};

// Peers by their PublicKey text exactly as given (not normalised), endpoints
// in resolved form.
using PeerTable = std::map<std::string, Peer>;

// The outcome of comparing the wanted peers with the applied ones.
struct PeerChange {
  wg::Config config;            // the set operation; empty when nothing changed
  PeerTable table;              // what will be applied once config is taken
  std::vector<Error> problems;  // endpoints that could not be resolved, in list order
};

// Fails at once, with nothing to apply, when a peer's key is not a key text
// ("peer <inner address>: <cause>"), its inner address is not IPv4
// ("peer <key>: the inner address must be IPv4"), its resolved endpoint is
// not one the device takes (the device's own reason) or its keepalive is
// more than the device holds. An endpoint
// that does not resolve is a problem, not a failure: the peer keeps the
// endpoint it had in applied, or none.
Result<PeerChange> changePeers(const PeerTable& applied, const std::vector<Peer>& wanted, const Resolver& resolve);

// The device's own settings: the private key and, unless 0, the port.
wg::Config deviceConfig(const wg::Key& privateKey, uint16_t listenPort);

}  // namespace lumaq::tunnel
