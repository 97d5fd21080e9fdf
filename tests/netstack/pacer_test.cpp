#include "netstack/pacer.h"

#include <gtest/gtest.h>

namespace lumaq::netstack {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(NetstackPacer, PacesOnlyFarPaths) {
  EXPECT_FALSE(Pacer().on()) << "no handshake timed";
  EXPECT_FALSE(Pacer(milliseconds(3)).on()) << "too near for the relay's timer";
  EXPECT_TRUE(Pacer(milliseconds(4)).on());
}

// A window of 100,000 bytes over 20 ms accrues at 10,000 bytes a millisecond in slow start (twice the window per
// round trip), at 6,250 after it (a quarter more).
TEST(NetstackPacer, LetsOutABurstThenWhatAccrues) {
  constexpr size_t kWindow = 100'000;
  const Pacer::Clock::time_point t0{milliseconds(1000)};
  Pacer p(milliseconds(20));
  p.refill(t0, kWindow, true, 0);
  EXPECT_EQ(p.tokens(), 5'000u) << "half a millisecond's worth at first";
  p.spend(3'000);
  EXPECT_EQ(p.tokens(), 2'000u);
  p.refill(t0 + microseconds(200), kWindow, true, 0);
  EXPECT_EQ(p.tokens(), 4'000u);
  p.refill(t0 + milliseconds(100), kWindow, true, 0);
  EXPECT_EQ(p.tokens(), 5'000u) << "an idle connection saves up no more than a burst";
  p.spend(50'000);
  EXPECT_EQ(p.tokens(), 0u) << "spending more than there is leaves none, not a wrapped count";
  p.refill(t0 + milliseconds(100) + microseconds(400), kWindow, false, 0);
  EXPECT_EQ(p.tokens(), 2'500u) << "past slow start";
  p.spend(2'500);
  p.refill(t0 + milliseconds(101), 1'000, true, 5'520);
  EXPECT_NEAR(static_cast<double>(p.tokens()), 60, 1) << "a small window accrues slowly";
  p.refill(t0 + milliseconds(200), 1'000, true, 5'520);
  EXPECT_EQ(p.tokens(), 5'520u) << "but may still save up its few segments to go at once";
}

// Where the relay's timer is coarse, a connection may send what accrued while it waited for it, or pacing alone
// would hold it to a fraction of its window.
TEST(NetstackPacer, ACoarseTimerWidensTheBurstToItsTick) {
  const Pacer::Clock::time_point t0{milliseconds(1000)};
  Pacer p(milliseconds(20));
  p.refill(t0, 100'000, true, 0);
  p.spend(5'000);
  p.waited(milliseconds(16));
  p.refill(t0 + milliseconds(16), 100'000, true, 0);
  EXPECT_EQ(p.tokens(), 160'000u);
  p.waited(milliseconds(1));  // a fine timer again
  p.refill(t0 + milliseconds(40), 100'000, true, 0);
  EXPECT_EQ(p.tokens(), 10'000u);
}

}  // namespace
}  // namespace lumaq::netstack
