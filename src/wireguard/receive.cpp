// Datagrams from the network: parsed first, then checked, then acted on.
#include "wireguard/core.h"
#include "wireguard/ip_packet.h"

namespace lumaq::wg {

void Core::receive(Bytes datagram, const Endpoint& from, Now now, Outbox& out) {
  auto msg = parseMessage(datagram);
  if (!msg) return;
  if (auto* m = std::get_if<Transport>(&*msg)) return receiveTransport(*m, datagram.size(), from, now, out);
  if (auto* m = std::get_if<Initiation>(&*msg)) return receiveInitiation(*m, datagram, from, now, out);
  if (auto* m = std::get_if<Response>(&*msg)) return receiveResponse(*m, datagram, from, now, out);
  receiveCookieReply(std::get<CookieReply>(*msg), now);
}

bool Core::admitHandshake(Bytes raw, uint32_t sender, const Endpoint& from, Now now, Outbox& out) {
  if (!privateKey_ || !cookieChecker_.checkMac1(raw)) return false;
  if (!underLoad_ || !underLoad_()) return true;
  // A source that proved its address still gets only so many answers: each
  // costs us Diffie-Hellman work.
  if (cookieChecker_.checkMac2(raw, from, now.mono)) return handshakeLimiter_.allow(from, now.mono);
  // Under load a sender first proves that it receives at its address.
  const CookieReply reply = cookieChecker_.makeReply(raw, sender, from, now.mono);
  writeCookieReply(reply, out.addDatagram(from, kCookieReplySize).first<kCookieReplySize>());
  return false;
}

void Core::receiveInitiation(const Initiation& msg, Bytes raw, const Endpoint& from, Now now, Outbox& out) {
  if (!admitHandshake(raw, msg.sender, from, now, out)) return;
  Peer* peer = consumeInitiation(msg, now);
  if (!peer) return;
  peer->endpoint = from;
  peer->rxBytes += raw.size();
  afterAnyAuthenticatedPacketTraversal(*peer, now);
  afterAnyAuthenticatedPacketReceived(*peer);

  auto response = createResponse(*peer);
  if (!response) return;
  auto bytes = out.addDatagram(from, kResponseSize).first<kResponseSize>();
  writeResponse(*response, bytes);
  peer->cookies.addMacs(bytes, now.mono);
  peer->txBytes += kResponseSize;
  peer->handshake.lastSentHandshake = now.mono;
  beginSession(*peer, false, now);
  afterSessionDerived(*peer, now);
  afterAnyAuthenticatedPacketSent(*peer);
}

void Core::receiveResponse(const Response& msg, Bytes raw, const Endpoint& from, Now now, Outbox& out) {
  if (!admitHandshake(raw, msg.sender, from, now, out)) return;
  Peer* peer = consumeResponse(msg);
  if (!peer) return;
  peer->endpoint = from;
  peer->rxBytes += raw.size();
  beginSession(*peer, true, now);
  afterSessionDerived(*peer, now);
  afterHandshakeComplete(*peer, now);
  afterAnyAuthenticatedPacketTraversal(*peer, now);
  afterAnyAuthenticatedPacketReceived(*peer);
  // The responder waits for our first packet before it sends: give it one.
  sendKeepalive(*peer, now, out);
}

void Core::receiveCookieReply(const CookieReply& msg, Now now) {
  const IndexEntry* entry = indices_.find(msg.receiver);
  if (!entry) return;
  // The cookie only lets our next handshake message carry mac2; the
  // retransmission timer sends it.
  entry->peer->cookies.consumeReply(msg, now.mono);
}

void Core::receiveTransport(const Transport& msg, size_t datagramSize, const Endpoint& from, Now now, Outbox& out) {
  const IndexEntry* entry = indices_.find(msg.receiver);
  if (!entry || !entry->keypair) return;
  Peer& peer = *entry->peer;
  Keypair& kp = *entry->keypair;
  if (now.mono - kp.created >= kRejectAfterTime || msg.counter >= kRejectAfterMessages) return;

  auto plain = out.addPacket(msg.encrypted.size() - kTagSize);
  if (!open(kp.receiveKey, msg.counter, msg.encrypted, {}, plain.data()) ||
      !kp.replay.accept(msg.counter, kRejectAfterMessages)) {
    out.dropLastPacket();
    return;
  }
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
    return;
  }
  afterDataReceived(peer, now);
  auto info = parseIpPacket(out.lastPacket());
  // Padding goes; a packet from an address that is not the peer's is refused.
  if (!info || allowedIps_.lookup(info->v6, info->source) != &peer) {
    out.dropLastPacket();
    return;
  }
  out.trimLastPacket(info->length);
}

// A session nearing the age at which the responder drops it is renewed by
// its initiator when it hears from the peer on it.
void Core::keepKeyFreshReceiving(Peer& peer, Now now, Outbox& out) {
  if (peer.timers.sentLastMinuteHandshake) return;
  const Keypair* kp = peer.keypairs.current.get();
  if (kp && kp->isInitiator && now.mono - kp->created > kRekeyOnReceiveAge) {
    peer.timers.sentLastMinuteHandshake = true;
    sendInitiation(peer, false, now, out);
  }
}

}  // namespace lumaq::wg
