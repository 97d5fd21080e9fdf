#pragma once
// The engine's state of one configured peer (a tunnel's wanted peer is the
// other type, tunnel::Peer): its keys, where it is, its handshake, sessions,
// timers, the packets waiting for a session and its counters.
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "wireguard/cookie.h"
#include "wireguard/crypto.h"
#include "wireguard/endpoint.h"
#include "wireguard/handshake.h"
#include "wireguard/keypair.h"
#include "wireguard/timers.h"

namespace lumaq::wg {

struct PeerState {
  Key publicKey;
  Key presharedKey;
  // DH(our static private key, the peer's static public key); all zeros
  // when there is no private key or the point is weak.
  Key staticStatic;
  std::optional<Endpoint> endpoint;
  uint16_t persistentKeepalive = 0;  // seconds; 0 = off

  Handshake handshake;
  CookieGenerator cookies;
  Keypairs keypairs;
  Timers timers;
  std::deque<std::vector<uint8_t>> staged;

  uint64_t txBytes = 0;
  uint64_t rxBytes = 0;
  std::optional<Duration> lastHandshakeWall;  // since the Unix epoch
};

}  // namespace lumaq::wg
