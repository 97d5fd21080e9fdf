// Inner packets to the network: routed by allowed IPs, encrypted on the
// current session, or staged until a handshake makes one.
#include <algorithm>
#include <cstring>

#include "wireguard/core.h"
#include "wireguard/ip_packet.h"

namespace lumaq::wg {

std::optional<Drop> Core::send(Bytes ipPacket, Now now, Outbox& out) {
  if (ipPacket.size() > kMaxInnerPacket) return Drop::TooLarge;
  auto info = parseIpPacket(ipPacket);
  if (!info) return Drop::MalformedInner;
  PeerState* peer = allowedIps_.lookup(info->v6, info->destination);
  if (!peer) return Drop::NoRoute;
  // Without an endpoint the packet waits until the peer makes contact.
  Keypair* kp = peer->keypairs.current.get();
  if (peer->endpoint && peer->staged.empty() && kp && kp->canSend(now.mono)) {
    encrypt(*peer, *kp, ipPacket, now, out);
    keepKeyFreshSending(*peer, now, out);
    return std::nullopt;
  }
  stage(*peer, ipPacket);
  sendStaged(*peer, now, out);
  return std::nullopt;
}

void Core::stage(PeerState& peer, Bytes packet) {
  if (peer.staged.size() >= kMaxStagedPackets) peer.staged.pop_front();
  peer.staged.emplace_back(packet.begin(), packet.end());
}

void Core::sendKeepalive(PeerState& peer, Now now, Outbox& out) {
  if (peer.staged.empty()) peer.staged.emplace_back();
  sendStaged(peer, now, out);
}

void Core::sendStaged(PeerState& peer, Now now, Outbox& out) {
  if (peer.staged.empty() || !peer.endpoint) return;
  Keypair* kp = peer.keypairs.current.get();
  if (!kp || !kp->canSend(now.mono)) {
    sendInitiation(peer, false, now, out);
    return;
  }
  while (!peer.staged.empty() && kp->canSend(now.mono)) {
    encrypt(peer, *kp, peer.staged.front(), now, out);
    peer.staged.pop_front();
  }
  if (!peer.staged.empty()) sendInitiation(peer, false, now, out);
  keepKeyFreshSending(peer, now, out);
}

namespace {

// Zero padding up to a multiple of 16, but not past the MTU: a full-size
// packet must not grow into a datagram the path cannot carry.
size_t paddedSize(size_t size, size_t mtu) {
  const size_t rounded = (size + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
  return std::max(size, std::min(rounded, mtu));
}

}  // namespace

// [type, receiver, counter] then AEAD(Tsend, counter, packet || zero padding, ε),
// encrypted where it lies.
void Core::encrypt(PeerState& peer, Keypair& kp, Bytes packet, Now now, Outbox& out) {
  const size_t padded = paddedSize(packet.size(), mtu_);
  const size_t size = kTransportHeaderSize + padded + kTagSize;
  auto d = out.addDatagram(*peer.endpoint, size);
  const uint64_t counter = kp.sendCounter++;
  writeTransportHeader(kp.remoteIndex, counter, d.data());
  uint8_t* body = d.data() + kTransportHeaderSize;
  if (!packet.empty()) std::memcpy(body, packet.data(), packet.size());
  std::memset(body + packet.size(), 0, padded - packet.size());
  seal(kp.sendKey, counter, Bytes(body, padded), {}, body);
  peer.txBytes += size;
  afterAnyAuthenticatedPacketTraversal(peer, now);
  afterAnyAuthenticatedPacketSent(peer);
  if (!packet.empty()) afterDataSent(peer, now);
}

// Either side renews a session that has carried too much; only its initiator
// renews one that lived too long, so the two do not both start at once.
void Core::keepKeyFreshSending(PeerState& peer, Now now, Outbox& out) {
  const Keypair* kp = peer.keypairs.current.get();
  if (!kp) return;
  if (kp->sendCounter > kRekeyAfterMessages || (kp->isInitiator && now.mono - kp->created > kRekeyAfterTime))
    sendInitiation(peer, false, now, out);
}

// At most one initiation per REKEY_TIMEOUT; a retry keeps counting attempts.
void Core::sendInitiation(PeerState& peer, bool isRetry, Now now, Outbox& out) {
  if (!isRetry) peer.timers.handshakeAttempts = 0;
  Handshake& hs = peer.handshake;
  if (!peer.endpoint) return;
  if (hs.lastSentHandshake && now.mono - *hs.lastSentHandshake < kRekeyTimeout) return;
  auto msg = createInitiation(peer, now);
  if (!msg) return;
  hs.lastSentHandshake = now.mono;
  auto bytes = out.addDatagram(*peer.endpoint, kInitiationSize).first<kInitiationSize>();
  writeInitiation(*msg, bytes);
  peer.cookies.addMacs(bytes, now.mono);
  peer.txBytes += kInitiationSize;
  afterAnyAuthenticatedPacketTraversal(peer, now);
  afterAnyAuthenticatedPacketSent(peer);
  afterHandshakeInitiated(peer, now);
}

}  // namespace lumaq::wg
