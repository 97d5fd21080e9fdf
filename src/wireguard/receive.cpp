// Datagrams from the network: parsed first, then checked, then acted on.
#include "wireguard/core.h"
#include "wireguard/ip_packet.h"

namespace lumaq::wg {

std::optional<Drop> Core::receive(Bytes datagram, const Endpoint& from, Now now, Outbox& out) {
  auto msg = parseMessage(datagram);
  if (!msg) return Drop::Malformed;
  if (auto* m = std::get_if<Transport>(&*msg)) return receiveTransport(*m, datagram.size(), from, now, out);
  if (auto* m = std::get_if<Initiation>(&*msg)) return receiveInitiation(*m, datagram, from, now, out);
  if (auto* m = std::get_if<Response>(&*msg)) return receiveResponse(*m, datagram, from, now, out);
  return receiveCookieReply(std::get<CookieReply>(*msg), now);
}

std::optional<Drop> Core::admitHandshake(Bytes raw, uint32_t sender, const Endpoint& from, Now now, Outbox& out) {
  if (!privateKey_) return Drop::NoIdentity;
  if (!cookieChecker_.checkMac1(raw)) return Drop::BadMac;
  if (!underLoad_ || !underLoad_()) return std::nullopt;
  // A source that proved its address still gets only so many answers: each
  // costs us Diffie-Hellman work.
  if (cookieChecker_.checkMac2(raw, from, now.mono)) {
    if (!handshakeLimiter_.allow(from, now.mono)) return Drop::RateLimited;
    return std::nullopt;
  }
  // Under load a sender first proves that it receives at its address.
  const CookieReply reply = cookieChecker_.makeReply(raw, sender, from, now.mono);
  writeCookieReply(reply, out.addDatagram(from, kCookieReplySize).first<kCookieReplySize>());
  return Drop::CookieRequired;
}

std::optional<Drop> Core::receiveInitiation(const Initiation& msg, Bytes raw, const Endpoint& from, Now now,
                                            Outbox& out) {
  if (auto refused = admitInitiation(msg, raw, from, now, out)) return refused;
  auto opened = openInitiation(*privateKey_, publicKey_, msg);
  if (!opened) return opened.error();
  return takeInitiation(msg, *opened, raw, from, now, out);
}

std::optional<Drop> Core::admitInitiation(const Initiation& msg, Bytes raw, const Endpoint& from, Now now,
                                          Outbox& out) {
  return admitHandshake(raw, msg.sender, from, now, out);
}

std::optional<Drop> Core::takeInitiation(const Initiation& msg, const OpenedInitiation& opened, Bytes raw,
                                         const Endpoint& from, Now now, Outbox& out) {
  auto consumed = consumeInitiation(msg, opened, now);
  if (!consumed) return consumed.error();
  PeerState* peer = *consumed;
  peer->endpoint = from;
  peer->rxBytes += raw.size();
  afterAnyAuthenticatedPacketTraversal(*peer, now);
  afterAnyAuthenticatedPacketReceived(*peer);

  auto response = createResponse(*peer);
  if (!response) return response.error();
  auto bytes = out.addDatagram(from, kResponseSize).first<kResponseSize>();
  writeResponse(*response, bytes);
  peer->cookies.addMacs(bytes, now.mono);
  peer->txBytes += kResponseSize;
  peer->handshake.lastSentHandshake = now.mono;
  beginSession(*peer, false, now);
  afterSessionDerived(*peer, now);
  afterAnyAuthenticatedPacketSent(*peer);
  return std::nullopt;
}

std::optional<Drop> Core::receiveResponse(const Response& msg, Bytes raw, const Endpoint& from, Now now, Outbox& out) {
  if (auto refused = admitHandshake(raw, msg.sender, from, now, out)) return refused;
  auto consumed = consumeResponse(msg);
  if (!consumed) return consumed.error();
  PeerState* peer = *consumed;
  peer->endpoint = from;
  peer->rxBytes += raw.size();
  beginSession(*peer, true, now);
  afterSessionDerived(*peer, now);
  afterHandshakeComplete(*peer, now);
  afterAnyAuthenticatedPacketTraversal(*peer, now);
  afterAnyAuthenticatedPacketReceived(*peer);
  // The responder waits for our first packet before it sends: give it one.
  sendKeepalive(*peer, now, out);
  return std::nullopt;
}

std::optional<Drop> Core::receiveCookieReply(const CookieReply& msg, Now now) {
  const IndexEntry* entry = indices_.find(msg.receiver);
  if (!entry) return Drop::UnknownIndex;
  // The cookie only lets our next handshake message carry mac2; the
  // retransmission timer sends it.
  return entry->peer->cookies.consumeReply(msg, now.mono);
}

std::optional<Drop> Core::receiveTransport(const Transport& msg, size_t datagramSize, const Endpoint& from, Now now,
                                           Outbox& out) {
  const IndexEntry* entry = indices_.find(msg.receiver);
  if (!entry || !entry->keypair) return Drop::UnknownIndex;
  PeerState& peer = *entry->peer;
  Keypair& kp = *entry->keypair;
  if (now.mono - kp.created >= kRejectAfterTime || msg.counter >= kRejectAfterMessages) return Drop::Expired;

  // Decrypted into the outbox, and taken back from it when refused.
  auto plain = out.addPacket(msg.encrypted.size() - kTagSize);
  auto refuse = [&out](Drop why) {
    out.dropLastPacket();
    return why;
  };
  if (!open(kp.receiveKey, msg.counter, msg.encrypted, {}, plain.data())) return refuse(Drop::BadTag);
  if (!kp.replay.accept(msg.counter, kRejectAfterMessages)) return refuse(Drop::Replayed);
  // Authenticated: the peer is where this came from.
  peer.endpoint = from;
  peer.rxBytes += datagramSize;
  if (confirmNext(peer, &kp)) {
    afterHandshakeComplete(peer, now);
    sendStaged(peer, now, out);
  }
  keepKeyFreshReceiving(peer, now, out);
  afterAnyAuthenticatedPacketTraversal(peer, now);
  afterAnyAuthenticatedPacketReceived(peer);

  if (out.lastPacket().empty()) {  // a keepalive
    out.dropLastPacket();
    return std::nullopt;
  }
  afterDataReceived(peer, now);
  auto info = parseIpPacket(out.lastPacket());
  // Padding goes; a packet from an address that is not the peer's is refused.
  if (!info) return refuse(Drop::MalformedInner);
  if (allowedIps_.lookup(info->v6, info->source) != &peer) return refuse(Drop::ForbiddenSource);
  out.trimLastPacket(info->length);
  return std::nullopt;
}

// A session nearing the age at which the responder drops it is renewed by
// its initiator when it hears from the peer on it.
void Core::keepKeyFreshReceiving(PeerState& peer, Now now, Outbox& out) {
  if (peer.timers.sentLastMinuteHandshake) return;
  const Keypair* kp = peer.keypairs.current.get();
  if (kp && kp->isInitiator && now.mono - kp->created > kRekeyOnReceiveAge) {
    peer.timers.sentLastMinuteHandshake = true;
    sendInitiation(peer, false, now, out);
  }
}

}  // namespace lumaq::wg
