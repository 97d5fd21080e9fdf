#pragma once
// A peer's timers, as deadlines on the core's clock. The core's timer hooks
// (timers.cpp) set and clear them; update_timers fires those that are due.
#include <optional>

#include "wireguard/constants.h"

namespace lumaq::wg {

struct Timers {
  std::optional<Duration> retransmitHandshake;
  std::optional<Duration> sendKeepalive;
  std::optional<Duration> newHandshake;
  std::optional<Duration> zeroKeyMaterial;
  std::optional<Duration> persistentKeepalive;
  int handshakeAttempts = 0;
  bool needAnotherKeepalive = false;
  bool sentLastMinuteHandshake = false;

  std::optional<Duration> earliest() const;
};

}  // namespace lumaq::wg
