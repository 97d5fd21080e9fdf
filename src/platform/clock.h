#pragma once
// Clocks and the local calendar.
#include <chrono>
#include <ctime>

namespace lumaq::platform {

// Time since the system started, never going back, counting time the computer was suspended where the
// system can.
std::chrono::nanoseconds bootClock();
// The calendar fields of a moment in the local time zone.
std::tm localTime(std::time_t when);

}  // namespace lumaq::platform
