#pragma once
// The AEAD work of receiving transport messages, apart from the core's state: the core lists a run of them, an
// Opener does the work (over several threads, if it likes) and the core then acts on each in arrival order.
#include <cstdint>
#include <functional>
#include <span>

#include "wireguard/crypto.h"

namespace lumaq::wg {

struct OpenJob {
  const Key* key;  // the session's receiving key, kept unchanged while the run is opened
  uint64_t counter;
  Bytes sealed;    // inner packet and tag
  uint8_t* plain;  // room for the inner packet
  bool opened = false;
};

// Opens every job of the span and sets its `opened`; the jobs are independent of each other.
using Opener = std::function<void(std::span<OpenJob>)>;

inline void openEach(std::span<OpenJob> jobs) {
  for (OpenJob& j : jobs) j.opened = open(*j.key, j.counter, j.sealed, {}, j.plain);
}

}  // namespace lumaq::wg
