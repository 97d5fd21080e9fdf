#pragma once
// The protocol core: no sockets, no threads, no clock of its own. It is fed
// datagrams (with where they came from), inner packets and the time, and
// answers through an Outbox with what to send where and what to deliver.
// Not thread-safe: its owner serialises the calls.
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "wireguard/allowed_ips.h"
#include "wireguard/cookie.h"
#include "wireguard/crypto.h"
#include "wireguard/drop.h"
#include "wireguard/endpoint.h"
#include "wireguard/index_table.h"
#include "wireguard/messages.h"
#include "wireguard/outbox.h"
#include "wireguard/peer.h"
#include "wireguard/rate_limiter.h"

namespace lumaq::wg {

// The first step of taking an initiation: what the responder's first
// Diffie-Hellman step with our identity opened, the sender's static key.
struct OpenedInitiation {
  Key ourPublic;  // the identity it was opened with
  Key chainingKey;
  Key hash;
  Key peerKey;
};

// The time, passed in on every call.
struct Now {
  Duration mono;  // a clock that keeps counting while the computer sleeps
  Duration wall;  // since the Unix epoch: handshake timestamps and reports
};

class Core {
 public:
  // underLoad says whether handshakes must prove their address with a cookie
  // first; without one the core is never under load.
  explicit Core(std::function<bool()> underLoad = {});
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // ---- Configuration (core.cpp) ----
  // A zero key removes the identity. A peer with our own public key is dropped.
  void setPrivateKey(const Key& privateKey);
  const std::optional<Key>& privateKey() const { return privateKey_; }
  const Key& publicKey() const { return publicKey_; }
  PeerState* findPeer(const Key& publicKey);
  const PeerState* findPeer(const Key& publicKey) const;
  // nullptr when the key is our own public key.
  PeerState* addPeer(const Key& publicKey);
  void removePeer(const Key& publicKey);
  void removeAllPeers();
  void setPresharedKey(PeerState& peer, const Key& key);
  // The inner interface's MTU: padding never takes a packet beyond it.
  void setMtu(size_t mtu) { mtu_ = mtu; }
  AllowedIps& allowedIps() { return allowedIps_; }
  const AllowedIps& allowedIps() const { return allowedIps_; }
  // Peers in the order of their public keys.
  const std::map<std::array<uint8_t, kKeySize>, std::unique_ptr<PeerState>>& peers() const { return peers_; }
  // Wipes every key, session and handshake; the peers stay configured.
  void wipe();

  // ---- Traffic ----
  // Each returns nullopt when it took what it was given (a keepalive, or a
  // packet staged for a session, included), else why it dropped it.
  // One datagram from the network (receive.cpp).
  std::optional<Drop> receive(Bytes datagram, const Endpoint& from, Now now, Outbox& out);
  // One inner IP packet from the stack, to the peer its destination routes to (send.cpp).
  std::optional<Drop> send(Bytes ipPacket, Now now, Outbox& out);
  // An initiation in three steps, for an owner that runs the Diffie-Hellman work of a flood without its
  // lock; receive() takes all three at once (receive.cpp, noise.cpp). admitInitiation: the mac checks and,
  // under load, the cookie reply or the per-source limit; nullopt when it may go on. openInitiation: needs
  // only our identity, touches nothing of the core. takeInitiation: the rest, with the response; an
  // initiation opened under an identity we no longer have is dropped.
  std::optional<Drop> admitInitiation(const Initiation& msg, Bytes raw, const Endpoint& from, Now now, Outbox& out);
  static std::expected<OpenedInitiation, Drop> openInitiation(const Key& ourPrivate, const Key& ourPublic,
                                                              const Initiation& msg);
  std::optional<Drop> takeInitiation(const Initiation& msg, const OpenedInitiation& opened, Bytes raw,
                                     const Endpoint& from, Now now, Outbox& out);
  // A keepalive, or the staged packets, now (send.cpp).
  void sendKeepalive(PeerState& peer, Now now, Outbox& out);
  // Fires the timers that are due (timers.cpp).
  void updateTimers(Now now, Outbox& out);
  // The earliest deadline of any timer.
  std::optional<Duration> nextDeadline() const;

 private:
  // noise.cpp: the handshake messages, each step with its formula.
  std::optional<Initiation> createInitiation(PeerState& peer, Now now);
  std::expected<PeerState*, Drop> consumeInitiation(const Initiation& msg, const OpenedInitiation& opened, Now now);
  std::expected<Response, Drop> createResponse(PeerState& peer);
  std::expected<PeerState*, Drop> consumeResponse(const Response& msg);
  void beginSession(PeerState& peer, bool asInitiator, Now now);
  // Gives up the handshake in progress: its index and its secrets.
  void clearHandshake(PeerState& peer);

  // keypairs.cpp
  void dropKeypair(std::unique_ptr<Keypair>& keypair);
  void dropKeypairs(PeerState& peer);
  // The responder's next session becomes current on its first packet.
  bool confirmNext(PeerState& peer, const Keypair* used);

  // receive.cpp
  std::optional<Drop> receiveInitiation(const Initiation& msg, Bytes raw, const Endpoint& from, Now now, Outbox& out);
  std::optional<Drop> receiveResponse(const Response& msg, Bytes raw, const Endpoint& from, Now now, Outbox& out);
  std::optional<Drop> receiveCookieReply(const CookieReply& msg, Now now);
  std::optional<Drop> receiveTransport(const Transport& msg, size_t datagramSize, const Endpoint& from, Now now,
                                       Outbox& out);
  // The mac checks of a handshake message; nullopt when it may go on.
  std::optional<Drop> admitHandshake(Bytes raw, uint32_t sender, const Endpoint& from, Now now, Outbox& out);
  void keepKeyFreshReceiving(PeerState& peer, Now now, Outbox& out);

  // send.cpp
  void sendInitiation(PeerState& peer, bool isRetry, Now now, Outbox& out);
  void sendStaged(PeerState& peer, Now now, Outbox& out);
  void stage(PeerState& peer, Bytes packet);
  void encrypt(PeerState& peer, Keypair& keypair, Bytes packet, Now now, Outbox& out);
  void keepKeyFreshSending(PeerState& peer, Now now, Outbox& out);

  // timers.cpp: the hooks, named after the event that calls them.
  void afterDataSent(PeerState& peer, Now now);
  void afterDataReceived(PeerState& peer, Now now);
  void afterAnyAuthenticatedPacketSent(PeerState& peer);
  void afterAnyAuthenticatedPacketReceived(PeerState& peer);
  void afterHandshakeInitiated(PeerState& peer, Now now);
  void afterHandshakeComplete(PeerState& peer, Now now);
  void afterSessionDerived(PeerState& peer, Now now);
  void afterAnyAuthenticatedPacketTraversal(PeerState& peer, Now now);
  void fireTimers(PeerState& peer, Now now, Outbox& out);

  std::function<bool()> underLoad_;
  std::optional<Key> privateKey_;
  Key publicKey_;
  CookieChecker cookieChecker_;
  RateLimiter handshakeLimiter_;
  std::map<std::array<uint8_t, kKeySize>, std::unique_ptr<PeerState>> peers_;
  AllowedIps allowedIps_;
  IndexTable indices_;
  size_t mtu_ = kDefaultMtu;
};

}  // namespace lumaq::wg
