#include "platform/clock.h"

#include <gtest/gtest.h>

namespace lumaq::platform {
namespace {

// The local calendar fields turn back into the same moment, across the year (both sides of any summer time).
TEST(Clock, LocalTimeRoundTrips) {
  for (std::time_t t :
       {std::time_t{0} + 86400 * 365, std::time_t{1767225600}, std::time_t{1782864000}, std::time_t{1798761599}}) {
    std::tm tm = localTime(t);
    EXPECT_GE(tm.tm_year, 70);
    EXPECT_LT(tm.tm_mon, 12);
    EXPECT_GE(tm.tm_mday, 1);
    std::tm copy = tm;
    EXPECT_EQ(std::mktime(&copy), t) << t;
  }
}

TEST(Clock, BootClockDoesNotGoBack) {
  auto last = bootClock();
  EXPECT_GT(last.count(), 0);
  for (int i = 0; i < 1000; ++i) {
    const auto now = bootClock();
    ASSERT_GE(now, last);
    last = now;
  }
}

}  // namespace
}  // namespace lumaq::platform
