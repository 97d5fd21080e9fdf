// The timer hooks, each named after the event that calls it, and the
// timers they arm.
#include <algorithm>
#include <random>
#include <span>

#include "wireguard/core.h"

namespace lumaq::wg {

namespace {

// The jitter only spreads peers' timers apart and needs no secrecy, yet it is drawn for nearly every packet
// sent after one was received: a generator seeded once spares each of them a system call.
Duration jitter() {
  thread_local std::minstd_rand generator = [] {
    uint32_t seed = 0;
    randomFill(std::span(reinterpret_cast<uint8_t*>(&seed), sizeof seed));
    return std::minstd_rand(seed);
  }();
  const auto maxMs = std::chrono::duration_cast<std::chrono::milliseconds>(kRekeyTimeoutJitterMax).count();
  std::uniform_int_distribution<int64_t> draw(0, maxMs);
  return std::chrono::milliseconds(draw(generator));
}

bool due(const std::optional<Duration>& deadline, Duration now) { return deadline && *deadline <= now; }

}  // namespace

std::optional<Duration> Timers::earliest() const {
  std::optional<Duration> e;
  for (const auto& t : {retransmitHandshake, sendKeepalive, newHandshake, zeroKeyMaterial, persistentKeepalive})
    if (t && (!e || *t < *e)) e = t;
  return e;
}

// After an authenticated data packet is sent: expect an answer within
// KEEPALIVE + REKEY_TIMEOUT, or make a new session.
void Core::afterDataSent(PeerState& peer, Now now) {
  if (!peer.timers.newHandshake) peer.timers.newHandshake = now.mono + kNewHandshakeAfterSilence + jitter();
}

// After an authenticated data packet is received: answer within KEEPALIVE,
// with a keepalive if nothing else goes out.
void Core::afterDataReceived(PeerState& peer, Now now) {
  if (!peer.timers.sendKeepalive)
    peer.timers.sendKeepalive = now.mono + kKeepaliveTimeout;
  else
    peer.timers.needAnotherKeepalive = true;
}

// After any authenticated packet is sent: it counts as the keepalive.
void Core::afterAnyAuthenticatedPacketSent(PeerState& peer) { peer.timers.sendKeepalive.reset(); }

// After any authenticated packet is received: the peer is alive.
void Core::afterAnyAuthenticatedPacketReceived(PeerState& peer) { peer.timers.newHandshake.reset(); }

// After a handshake initiation is sent: retry unless answered in time.
void Core::afterHandshakeInitiated(PeerState& peer, Now now) {
  peer.timers.retransmitHandshake = now.mono + kRekeyTimeout + jitter();
}

// After a handshake completes (response received, or the responder's first
// data on the new session).
void Core::afterHandshakeComplete(PeerState& peer, Now now) {
  peer.timers.retransmitHandshake.reset();
  peer.timers.handshakeAttempts = 0;
  peer.timers.sentLastMinuteHandshake = false;
  peer.lastHandshakeWall = now.wall;
}

// After a session is derived: its keys, and every older one, go after
// REJECT_AFTER_TIME × 3 unless a newer session comes.
void Core::afterSessionDerived(PeerState& peer, Now now) { peer.timers.zeroKeyMaterial = now.mono + kZeroKeysAfter; }

// After any authenticated packet passes in either direction: the
// persistent keepalive counts from here.
void Core::afterAnyAuthenticatedPacketTraversal(PeerState& peer, Now now) {
  if (peer.persistentKeepalive > 0)
    peer.timers.persistentKeepalive = now.mono + std::chrono::seconds(peer.persistentKeepalive);
}

void Core::updateTimers(Now now, Outbox& out) {
  for (auto& [_, peer] : peers_) fireTimers(*peer, now, out);
}

std::optional<Duration> Core::nextDeadline() const {
  std::optional<Duration> e;
  for (const auto& [_, peer] : peers_) {
    auto t = peer->timers.earliest();
    if (t && (!e || *t < *e)) e = t;
  }
  return e;
}

void Core::fireTimers(PeerState& peer, Now now, Outbox& out) {
  Timers& t = peer.timers;
  if (due(t.retransmitHandshake, now.mono)) {
    t.retransmitHandshake.reset();
    if (t.handshakeAttempts > kMaxTimerHandshakes) {
      // Give up: what waited for the session goes, and its keys soon after.
      t.sendKeepalive.reset();
      peer.staged.clear();
      if (!t.zeroKeyMaterial) t.zeroKeyMaterial = now.mono + kZeroKeysAfter;
    } else {
      ++t.handshakeAttempts;
      sendInitiation(peer, true, now, out);
    }
  }
  if (due(t.sendKeepalive, now.mono)) {
    t.sendKeepalive.reset();
    sendKeepalive(peer, now, out);
    if (t.needAnotherKeepalive) {
      t.needAnotherKeepalive = false;
      t.sendKeepalive = now.mono + kKeepaliveTimeout;
    }
  }
  if (due(t.newHandshake, now.mono)) {
    t.newHandshake.reset();
    sendInitiation(peer, false, now, out);
  }
  if (due(t.zeroKeyMaterial, now.mono)) {
    t.zeroKeyMaterial.reset();
    // What waited for a session goes with the keys, or it would leave long
    // after it was sent on the next one.
    peer.staged.clear();
    dropKeypairs(peer);
    clearHandshake(peer);
  }
  if (due(t.persistentKeepalive, now.mono)) {
    t.persistentKeepalive.reset();
    // It may have been switched off since the timer was set.
    if (peer.persistentKeepalive > 0) sendKeepalive(peer, now, out);
  }
}

}  // namespace lumaq::wg
