#include "platform/clock.h"

#include <windows.h>

namespace lumaq::platform {

// The tick count goes on while the computer sleeps; its milliseconds are finer than any timer of ours.
std::chrono::nanoseconds bootClock() { return std::chrono::milliseconds(::GetTickCount64()); }

std::tm localTime(std::time_t when) {
  std::tm tm{};
  ::localtime_s(&tm, &when);
  return tm;
}

}  // namespace lumaq::platform
