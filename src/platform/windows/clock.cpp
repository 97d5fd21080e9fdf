#include "platform/clock.h"

#include <windows.h>

namespace lumaq::platform {

// The interrupt-time count goes on while the computer sleeps, in units of 100 ns.
std::chrono::nanoseconds bootClock() {
  ULONGLONG ticks = 0;
  ::QueryInterruptTime(&ticks);
  return std::chrono::nanoseconds(static_cast<long long>(ticks) * 100);
}

std::tm localTime(std::time_t when) {
  std::tm tm{};
  ::localtime_s(&tm, &when);
  return tm;
}

}  // namespace lumaq::platform
