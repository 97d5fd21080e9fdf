// The Noise_IKpsk2 handshake. Each step carries its formula from the
// protocol; i is the initiator, r the responder, S static and E ephemeral
// keys, C the chaining key, H the hash, Q the preshared key.
#include "wireguard/core.h"

#include <cstring>

namespace lumaq::wg {

namespace {

Bytes text(const char* s) { return Bytes(reinterpret_cast<const uint8_t*>(s), std::strlen(s)); }

struct Initial {
  Key chainingKey;
  Key hash;
  Initial() {
    chainingKey.b = wg::hash({text(kConstruction)});      // C = HASH(CONSTRUCTION)
    hash.b = wg::hash({chainingKey, text(kIdentifier)});  // H = HASH(C || IDENTIFIER)
  }
};

const Initial& initial() {
  static const Initial values;
  return values;
}

// H = HASH(H || data)
void mixHash(Key& h, Bytes data) { h.b = hash({h, data}); }

}  // namespace

const Key& initialChainingKey() { return initial().chainingKey; }
const Key& initialHash() { return initial().hash; }

std::optional<Initiation> Core::createInitiation(PeerState& peer, Now now) {
  if (!privateKey_ || peer.staticStatic.isZero()) return std::nullopt;
  Handshake& hs = peer.handshake;
  Key c = initialChainingKey();
  Key h = initialHash();
  mixHash(h, peer.publicKey);  // H = HASH(H || Spub_r)

  Initiation msg;
  Key ephemeral = generatePrivateKey();
  msg.ephemeral = publicKeyOf(ephemeral);
  kdf1(c, msg.ephemeral, c);  // C = KDF1(C, Epub_i)
  mixHash(h, msg.ephemeral);  // H = HASH(H || msg.ephemeral)

  Key shared, k;
  if (!dh(ephemeral, peer.publicKey, shared)) return std::nullopt;
  kdf2(c, shared, c, k);                                  // (C, k) = KDF2(C, DH(Epriv_i, Spub_r))
  seal(k, 0, publicKey_, h, msg.encryptedStatic.data());  // msg.static = AEAD(k, 0, Spub_i, H)
  mixHash(h, msg.encryptedStatic);                        // H = HASH(H || msg.static)

  kdf2(c, peer.staticStatic, c, k);  // (C, k) = KDF2(C, DH(Spriv_i, Spub_r))
  const Tai64n ts = tai64n(now.wall);
  seal(k, 0, ts, h, msg.encryptedTimestamp.data());  // msg.timestamp = AEAD(k, 0, TAI64N, H)
  mixHash(h, msg.encryptedTimestamp);                // H = HASH(H || msg.timestamp)

  clearHandshake(peer);
  hs.localIndex = indices_.add(&peer);
  msg.sender = hs.localIndex;
  hs.chainingKey = c;
  hs.hash = h;
  hs.localEphemeral = ephemeral;
  hs.state = HandshakeState::InitiationCreated;
  return msg;
}

std::expected<OpenedInitiation, Drop> Core::openInitiation(const Key& ourPrivate, const Key& ourPublic,
                                                           const Initiation& msg) {
  OpenedInitiation o;
  o.ourPublic = ourPublic;
  Key& c = o.chainingKey;
  Key& h = o.hash;
  c = initialChainingKey();
  h = initialHash();
  mixHash(h, ourPublic);      // H = HASH(H || Spub_r)
  kdf1(c, msg.ephemeral, c);  // C = KDF1(C, Epub_i)
  mixHash(h, msg.ephemeral);  // H = HASH(H || msg.ephemeral)

  Key shared, k;
  if (!dh(ourPrivate, msg.ephemeral, shared)) return std::unexpected(Drop::WeakKey);
  kdf2(c, shared, c, k);  // (C, k) = KDF2(C, DH(Spriv_r, Epub_i))
  // Spub_i = AEAD-open(k, 0, msg.static, H)
  if (!open(k, 0, msg.encryptedStatic, h, o.peerKey.data())) return std::unexpected(Drop::BadTag);
  mixHash(h, msg.encryptedStatic);
  return o;
}

std::expected<PeerState*, Drop> Core::consumeInitiation(const Initiation& msg, const OpenedInitiation& opened,
                                                        Now now) {
  // Opened under an identity we no longer have.
  if (!privateKey_ || opened.ourPublic != publicKey_) return std::unexpected(Drop::NoIdentity);
  Key c = opened.chainingKey;
  Key h = opened.hash;
  Key k;
  const Key& peerKey = opened.peerKey;
  PeerState* peer = findPeer(peerKey);
  if (!peer) return std::unexpected(Drop::UnknownPeer);
  if (peer->staticStatic.isZero()) return std::unexpected(Drop::WeakKey);
  kdf2(c, peer->staticStatic, c, k);  // (C, k) = KDF2(C, DH(Spriv_r, Spub_i))
  Tai64n ts;
  if (!open(k, 0, msg.encryptedTimestamp, h, ts.data())) return std::unexpected(Drop::BadTag);
  mixHash(h, msg.encryptedTimestamp);

  Handshake& hs = peer->handshake;
  // An initiation must be newer than the last one taken (no replay), and
  // not come too soon after it (no flood).
  if (!tai64nAfter(ts, hs.lastTimestamp)) return std::unexpected(Drop::Replayed);
  if (hs.lastInitiationConsumed && now.mono - *hs.lastInitiationConsumed <= kHandshakeInitiationRate)
    return std::unexpected(Drop::Flood);

  clearHandshake(*peer);
  hs.chainingKey = c;
  hs.hash = h;
  hs.remoteEphemeral = msg.ephemeral;
  hs.remoteIndex = msg.sender;
  hs.lastTimestamp = ts;
  hs.lastInitiationConsumed = now.mono;
  hs.state = HandshakeState::InitiationConsumed;
  return peer;
}

std::expected<Response, Drop> Core::createResponse(PeerState& peer) {
  Handshake& hs = peer.handshake;
  if (hs.state != HandshakeState::InitiationConsumed) return std::unexpected(Drop::Unexpected);
  Key c = hs.chainingKey;
  Key h = hs.hash;

  Response msg;
  Key ephemeral = generatePrivateKey();
  msg.ephemeral = publicKeyOf(ephemeral);
  kdf1(c, msg.ephemeral, c);  // C = KDF1(C, Epub_r)
  mixHash(h, msg.ephemeral);  // H = HASH(H || msg.ephemeral)

  Key shared;
  if (!dh(ephemeral, hs.remoteEphemeral, shared)) return std::unexpected(Drop::WeakKey);
  kdf1(c, shared, c);  // C = KDF1(C, DH(Epriv_r, Epub_i))
  if (!dh(ephemeral, peer.publicKey, shared)) return std::unexpected(Drop::WeakKey);
  kdf1(c, shared, c);  // C = KDF1(C, DH(Epriv_r, Spub_i))

  Key tau, k;
  kdf3(c, peer.presharedKey, c, tau, k);         // (C, τ, k) = KDF3(C, Q)
  mixHash(h, tau);                               // H = HASH(H || τ)
  seal(k, 0, {}, h, msg.encryptedEmpty.data());  // msg.empty = AEAD(k, 0, ε, H)
  mixHash(h, msg.encryptedEmpty);                // H = HASH(H || msg.empty)

  hs.localIndex = indices_.add(&peer);
  msg.sender = hs.localIndex;
  msg.receiver = hs.remoteIndex;
  hs.chainingKey = c;
  hs.hash = h;
  hs.localEphemeral = ephemeral;
  hs.state = HandshakeState::ResponseCreated;
  return msg;
}

std::expected<PeerState*, Drop> Core::consumeResponse(const Response& msg) {
  const IndexEntry* entry = indices_.find(msg.receiver);
  if (!entry) return std::unexpected(Drop::UnknownIndex);
  if (!privateKey_) return std::unexpected(Drop::NoIdentity);
  PeerState& peer = *entry->peer;
  Handshake& hs = peer.handshake;
  // The index may name a session, or a handshake in which we responded.
  if (entry->keypair || hs.state != HandshakeState::InitiationCreated || hs.localIndex != msg.receiver)
    return std::unexpected(Drop::Unexpected);
  Key c = hs.chainingKey;
  Key h = hs.hash;
  kdf1(c, msg.ephemeral, c);  // C = KDF1(C, Epub_r)
  mixHash(h, msg.ephemeral);  // H = HASH(H || msg.ephemeral)

  Key shared;
  if (!dh(hs.localEphemeral, msg.ephemeral, shared)) return std::unexpected(Drop::WeakKey);
  kdf1(c, shared, c);  // C = KDF1(C, DH(Epriv_i, Epub_r))
  if (!dh(*privateKey_, msg.ephemeral, shared)) return std::unexpected(Drop::WeakKey);
  kdf1(c, shared, c);  // C = KDF1(C, DH(Spriv_i, Epub_r))

  Key tau, k;
  kdf3(c, peer.presharedKey, c, tau, k);  // (C, τ, k) = KDF3(C, Q)
  mixHash(h, tau);                        // H = HASH(H || τ)
  uint8_t none[1];
  // ε = AEAD-open(k, 0, msg.empty, H)
  if (!open(k, 0, msg.encryptedEmpty, h, none)) return std::unexpected(Drop::BadTag);
  mixHash(h, msg.encryptedEmpty);

  hs.chainingKey = c;
  hs.hash = h;
  hs.remoteIndex = msg.sender;
  hs.state = HandshakeState::ResponseConsumed;
  return &peer;
}

// (Tsend_i = Trecv_r, Trecv_i = Tsend_r) = KDF2(C, ε). The handshake's index
// now names the session.
void Core::beginSession(PeerState& peer, bool asInitiator, Now now) {
  Handshake& hs = peer.handshake;
  auto kp = std::make_unique<Keypair>();
  if (asInitiator)
    kdf2(hs.chainingKey, {}, kp->sendKey, kp->receiveKey);
  else
    kdf2(hs.chainingKey, {}, kp->receiveKey, kp->sendKey);
  kp->created = now.mono;
  kp->isInitiator = asInitiator;
  kp->localIndex = hs.localIndex;
  kp->remoteIndex = hs.remoteIndex;
  indices_.bindKeypair(kp->localIndex, kp.get());
  hs.localIndex = 0;  // handed to the keypair
  hs.clearSession();

  Keypairs& k = peer.keypairs;
  if (asInitiator) {
    // An unconfirmed next session becomes previous: the responder may still
    // send on it once it sees our first packet on the old one.
    if (k.next) {
      dropKeypair(k.previous);
      k.previous = std::move(k.next);
      dropKeypair(k.current);
    } else {
      dropKeypair(k.previous);
      k.previous = std::move(k.current);
    }
    k.current = std::move(kp);
  } else {
    dropKeypair(k.next);
    dropKeypair(k.previous);
    k.next = std::move(kp);
  }
}

void Core::clearHandshake(PeerState& peer) {
  Handshake& hs = peer.handshake;
  if (hs.localIndex != 0) indices_.remove(hs.localIndex);
  hs.clearSession();
}

}  // namespace lumaq::wg
