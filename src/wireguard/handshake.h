#pragma once
// One peer's Noise_IKpsk2 handshake state, between the messages.
#include <cstdint>
#include <optional>

#include "wireguard/constants.h"
#include "wireguard/crypto.h"
#include "wireguard/tai64n.h"

namespace lumaq::wg {

enum class HandshakeState { Zeroed, InitiationCreated, InitiationConsumed, ResponseCreated, ResponseConsumed };

struct Handshake {
  HandshakeState state = HandshakeState::Zeroed;
  Key hash;
  Key chainingKey;
  Key localEphemeral;  // private
  Key remoteEphemeral;
  uint32_t localIndex = 0;  // 0 with no index held (state Zeroed)
  uint32_t remoteIndex = 0;
  // Replay and flood protection of initiations from this peer.
  Tai64n lastTimestamp{};
  std::optional<Duration> lastInitiationConsumed;
  // Our last initiation or response: initiations go at most once per REKEY_TIMEOUT.
  std::optional<Duration> lastSentHandshake;

  // Drops the session secrets; the replay state stays.
  void clearSession() {
    state = HandshakeState::Zeroed;
    hash.wipe();
    chainingKey.wipe();
    localEphemeral.wipe();
    remoteEphemeral.wipe();
    localIndex = 0;
    remoteIndex = 0;
  }
};

// The constants every handshake starts from: C = HASH(CONSTRUCTION),
// H = HASH(C || IDENTIFIER).
const Key& initialChainingKey();
const Key& initialHash();

}  // namespace lumaq::wg
