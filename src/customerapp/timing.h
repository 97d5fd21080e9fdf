#pragma once
// The time limits of the core. They are fixed for the program; tests that
// must not wait minutes shorten them on an App before it starts.
#include <chrono>

#include "base/context.h"

namespace lumaq::customerapp {

struct Timing {
  // enrolment
  SteadyClock::duration poll = std::chrono::seconds(2);
  SteadyClock::duration finishDeadline = std::chrono::seconds(180);
  // saved set-up: the pause before another try of a save that failed
  SteadyClock::duration saveRetry = std::chrono::seconds(3);
  // node choice
  SteadyClock::duration healthPause = std::chrono::seconds(3);
  SteadyClock::duration probe = std::chrono::seconds(3);
  SteadyClock::duration dialAttempt = std::chrono::seconds(5);
  SteadyClock::duration nodeGet = std::chrono::seconds(20);
  SteadyClock::duration tellForget = std::chrono::seconds(8);
};

}  // namespace lumaq::customerapp
