#pragma once
// A session's keys, and the three sessions a peer may hold at once: the
// previous one (still received on while the other side switches), the
// current one, and the next one, made as responder and confirmed by the
// first data packet that arrives on it.
#include <cstdint>
#include <memory>

#include "wireguard/constants.h"
#include "wireguard/crypto.h"
#include "wireguard/replay.h"

namespace lumaq::wg {

struct Keypair {
  Key sendKey;
  Key receiveKey;
  uint64_t sendCounter = 0;
  ReplayFilter replay;
  Duration created{};
  bool isInitiator = false;
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;

  // Within its age and message limits, so it may still send.
  bool canSend(Duration now) const { return now - created < kRejectAfterTime && sendCounter < kRejectAfterMessages; }
};

struct Keypairs {
  std::unique_ptr<Keypair> previous;
  std::unique_ptr<Keypair> current;
  std::unique_ptr<Keypair> next;
};

}  // namespace lumaq::wg
