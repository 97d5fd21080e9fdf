/*
 * Reads the kernel's boot-time clock, which runs on through suspend, and converts times with
 * localtime_r, which uses no shared buffer.
 */
#include "platform/clock.h"

#include <time.h>

namespace lumaq::platform {

std::chrono::nanoseconds bootClock() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::tm localTime(std::time_t when) {
  std::tm tm{};
  ::localtime_r(&when, &tm);
  return tm;
}

}  // namespace lumaq::platform
