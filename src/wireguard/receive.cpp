// Datagrams from the network: parsed first, then checked, then acted on.
#include "wireguard/core.h"
#include "wireguard/ip_packet.h"

namespace lumaq::wg {

std::optional<Drop> Core::receive(Bytes datagram, const Endpoint& from, Now now, Outbox& out) {
  const Incoming one{datagram, from};
  std::optional<Drop> why;
  receiveBatch({&one, 1}, now, out, {&why, 1});
  return why;
}

void Core::receiveBatch(std::span<const Incoming> batch, Now now, Outbox& out, std::span<std::optional<Drop>> why,
                        const Opener& open) {
  for (size_t i = 0; i < batch.size();) {
    auto msg = parseMessage(batch[i].datagram);
    if (!msg) {
      why[i++] = Drop::Malformed;
    } else if (std::holds_alternative<Transport>(*msg)) {
      i = receiveTransportRun(batch, i, now, out, why, open);
    } else if (auto* m = std::get_if<Initiation>(&*msg)) {
      why[i] = receiveInitiation(*m, batch[i].datagram, batch[i].from, now, out);
      ++i;
    } else if (auto* m = std::get_if<Response>(&*msg)) {
      why[i] = receiveResponse(*m, batch[i].datagram, batch[i].from, now, out);
      ++i;
    } else {
      why[i++] = receiveCookieReply(std::get<CookieReply>(*msg), now);
    }
  }
  out.compact();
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
  if (auto refused = admitHandshake(raw, msg.sender, from, now, out)) return refused;
  auto consumed = consumeInitiation(msg, now);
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

size_t Core::receiveTransportRun(std::span<const Incoming> batch, size_t at, Now now, Outbox& out,
                                 std::span<std::optional<Drop>> why, const Opener& open) {
  sealed_.clear();
  jobs_.clear();
  jobOf_.clear();
  size_t end = at;
  for (; end < batch.size(); ++end) {
    auto msg = parseMessage(batch[end].datagram);
    const Transport* t = msg ? std::get_if<Transport>(&*msg) : nullptr;
    if (t == nullptr) break;
    why[end] = beginTransport(*t, batch[end].datagram.size(), batch[end].from, now, out);
    if (!why[end]) jobOf_.push_back(end);
  }
  // Room for all of the run is made: the outbox's bytes stay where they are while the run is opened.
  for (size_t j = 0; j < jobs_.size(); ++j) jobs_[j].plain = out.packet(sealed_[j].packet).data();
  open(jobs_);
  for (size_t j = 0; j < jobs_.size(); ++j) why[jobOf_[j]] = endTransport(sealed_[j], jobs_[j].opened, now, out);
  return end;
}

std::optional<Drop> Core::beginTransport(const Transport& msg, size_t datagramSize, const Endpoint& from, Now now,
                                         Outbox& out) {
  const IndexEntry* entry = indices_.find(msg.receiver);
  if (!entry || !entry->keypair) return Drop::UnknownIndex;
  Keypair& kp = *entry->keypair;
  if (now.mono - kp.created >= kRejectAfterTime || msg.counter >= kRejectAfterMessages) return Drop::Expired;
  // Opened into the outbox, and taken back from it when refused.
  const size_t packet = out.packets().size();
  (void)out.addPacket(msg.encrypted.size() - kTagSize);
  sealed_.push_back({&kp, entry->peer, msg.receiver, msg.counter, packet, datagramSize, &from});
  jobs_.push_back({&kp.receiveKey, msg.counter, msg.encrypted, nullptr});
  return std::nullopt;
}

std::optional<Drop> Core::endTransport(const Sealed& s, bool opened, Now now, Outbox& out) {
  auto refuse = [&](Drop why) {
    out.dropPacket(s.packet);
    return why;
  };
  // The session must still be there: an earlier message of the run may have moved the peer's sessions on.
  const IndexEntry* entry = indices_.find(s.receiver);
  if (!entry || entry->keypair != s.keypair) return refuse(Drop::UnknownIndex);
  if (!opened) return refuse(Drop::BadTag);
  Keypair& kp = *s.keypair;
  PeerState& peer = *s.peer;
  if (!kp.replay.accept(s.counter, kRejectAfterMessages)) return refuse(Drop::Replayed);
  // Authenticated: the peer is where this came from.
  peer.endpoint = *s.from;
  peer.rxBytes += s.datagramSize;
  if (confirmNext(peer, &kp)) {
    afterHandshakeComplete(peer, now);
    sendStaged(peer, now, out);
  }
  keepKeyFreshReceiving(peer, now, out);
  afterAnyAuthenticatedPacketTraversal(peer, now);
  afterAnyAuthenticatedPacketReceived(peer);

  auto plain = out.packet(s.packet);
  if (plain.empty()) {  // a keepalive
    out.dropPacket(s.packet);
    return std::nullopt;
  }
  afterDataReceived(peer, now);
  auto info = parseIpPacket(plain);
  // Padding goes; a packet from an address that is not the peer's is refused.
  if (!info) return refuse(Drop::MalformedInner);
  if (allowedIps_.lookup(info->v6, info->source) != &peer) return refuse(Drop::ForbiddenSource);
  out.trimPacket(s.packet, info->length);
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
