/*
 * Keeps the identity, the peer table and what depends on them in step. A change of private key
 * recomputes the public key, the cookie checker's keys and each peer's static-static secret, and
 * drops the sessions and handshakes made under the old one. The map owns each peer through a
 * unique_ptr, so a pointer handed out stays valid until that peer is removed.
 */
#include "wireguard/core.h"

namespace lumaq::wg {

namespace {

// Leaves the secret zeroed when there is no private key or the exchange fails, so nothing from an
// earlier identity lingers.
void computeStaticStatic(const std::optional<Key>& ourPrivate, PeerState& peer) {
  if (!ourPrivate || !dh(*ourPrivate, peer.publicKey, peer.staticStatic)) peer.staticStatic.wipe();
}

}  // namespace

Core::Core(std::function<bool()> underLoad) : underLoad_(std::move(underLoad)) {
  initCrypto();
  cookieChecker_.init(publicKey_);
}

Core::~Core() { wipe(); }

void Core::setPrivateKey(const Key& privateKey) {
  // Setting the key already in use, or a zero key when there is none, returns early and so keeps
  // the sessions.
  if (privateKey_ ? *privateKey_ == privateKey : privateKey.isZero()) return;
  if (privateKey.isZero()) {
    privateKey_.reset();
    publicKey_.wipe();
  } else {
    privateKey_ = privateKey;
    publicKey_ = publicKeyOf(privateKey);
    // Talking to ourselves is not a session.
    removePeer(publicKey_);
  }
  cookieChecker_.init(publicKey_);
  // Every session and handshake rests on the old identity.
  for (auto& [_, peer] : peers_) {
    computeStaticStatic(privateKey_, *peer);
    dropKeypairs(*peer);
    clearHandshake(*peer);
  }
}

PeerState* Core::findPeer(const Key& publicKey) {
  auto it = peers_.find(publicKey.b);
  return it == peers_.end() ? nullptr : it->second.get();
}

const PeerState* Core::findPeer(const Key& publicKey) const {
  auto it = peers_.find(publicKey.b);
  return it == peers_.end() ? nullptr : it->second.get();
}

PeerState* Core::addPeer(const Key& publicKey) {
  if (privateKey_ && publicKey == publicKey_) return nullptr;
  if (PeerState* existing = findPeer(publicKey)) return existing;
  auto peer = std::make_unique<PeerState>();
  peer->publicKey = publicKey;
  peer->cookies.init(publicKey);
  computeStaticStatic(privateKey_, *peer);
  PeerState* p = peer.get();
  peers_.emplace(publicKey.b, std::move(peer));
  return p;
}

void Core::removePeer(const Key& publicKey) {
  auto it = peers_.find(publicKey.b);
  if (it == peers_.end()) return;
  PeerState& peer = *it->second;
  dropKeypairs(peer);
  clearHandshake(peer);
  // Takes out the entries that point at this peer before erase frees it.
  allowedIps_.removePeer(&peer);
  peer.cookies.wipe();
  peers_.erase(it);
}

// The key is copied because removePeer erases the map node it came from.
void Core::removeAllPeers() {
  while (!peers_.empty()) removePeer(Key(peers_.begin()->first));
}

void Core::setPresharedKey(PeerState& peer, const Key& key) { peer.presharedKey = key; }

void Core::wipe() {
  for (auto& [_, peer] : peers_) {
    dropKeypairs(*peer);
    peer->handshake.clearSession();
    peer->presharedKey.wipe();
    peer->staticStatic.wipe();
    peer->cookies.wipe();
    peer->staged.clear();
    peer->timers = Timers{};
  }
  indices_.clear();
  cookieChecker_.wipe();
  if (privateKey_) privateKey_->wipe();
  privateKey_.reset();
  publicKey_.wipe();
}

}  // namespace lumaq::wg
