#include "netstack/cubic.h"

#include <gtest/gtest.h>

#include <cmath>

namespace lumaq::netstack {
namespace {

using std::chrono::milliseconds;
using Seconds = std::chrono::duration<double>;

constexpr uint32_t kMss = 1000;

TEST(NetstackCubic, ALossKeepsSevenTenthsOfTheWindow) {
  struct Case {
    uint32_t window;
    uint32_t threshold;
  };
  const Case cases[] = {{100'000, 70'000}, {1'000'000, 700'000}, {2'500, 2'000}};
  for (const auto& c : cases) {
    Cubic cubic;
    EXPECT_EQ(cubic.reduced(c.window, kMss), c.threshold) << c.window << ": never below two segments";
  }
}

// The window after each round trip of ACKs, a round trip apart, starting at `window` at `start`.
struct Rounds {
  Cubic& cubic;
  Cubic::Clock::time_point at;
  uint32_t window;
  Cubic::Clock::duration rtt;

  // One round trip: the window is acknowledged in ten ACKs.
  void round() {
    const uint32_t acked = window / 10;
    for (int i = 0; i < 10; ++i) {
      at += rtt / 10;
      window = cubic.grown(at, window, acked, rtt, kMss);
    }
  }
};

// A window of 100 segments lost, over a round trip of a second (Reno's share of the growth is then small): the
// window follows C (t - K)^3 + 100 segments with K = cbrt(100 * 0.3 / 0.4), some 4.2 s, from 70 segments back
// to 100, flattening out there, and then past it.
TEST(NetstackCubic, GrowsBackAlongTheCubicToTheWindowOfTheLoss) {
  Cubic cubic;
  const Cubic::Clock::time_point start{std::chrono::seconds(100)};
  const auto rtt = std::chrono::seconds(1);
  Rounds run{cubic, start, cubic.reduced(100 * kMss, kMss), rtt};
  const double k = std::cbrt(100 * 0.3 / 0.4);
  const auto curve = [&](double t) { return (0.4 * std::pow(t - k, 3) + 100) * kMss; };
  uint32_t before = run.window;
  for (int i = 0; i < 8; ++i) {
    run.round();
    const double t = Seconds(run.at - start).count();
    EXPECT_GE(run.window, before) << "at " << t << " s";
    // Never ahead of where the curve is a round trip on, nor behind where it was a round trip before: each
    // round closes most of the way to it.
    EXPECT_LE(run.window, curve(t + 1) + kMss) << "at " << t << " s";
    EXPECT_GE(run.window, curve(t - 1) - kMss) << "at " << t << " s";
    before = run.window;
  }
  EXPECT_GT(run.window, 101 * kMss) << "past the loss's window, it probes for more";
}

// When a loss comes at a smaller window than the one before, another flow took a share: this one yields more,
// and levels off at 85 % of the smaller window.
TEST(NetstackCubic, ALossBelowTheLastLevelsOffLower) {
  Cubic cubic;
  (void)cubic.reduced(100 * kMss, kMss);
  Rounds run{cubic, Cubic::Clock::time_point{std::chrono::seconds(100)}, cubic.reduced(80 * kMss, kMss),
             std::chrono::seconds(1)};
  EXPECT_EQ(run.window, 56 * kMss);
  // K = cbrt((68 - 56) / 0.4), some 3.1 s: a round trip before it the window is nearly at 68 segments.
  for (int i = 0; i < 2; ++i) run.round();
  EXPECT_GT(run.window, 65 * kMss);
  EXPECT_LT(run.window, 68 * kMss);
}

// Over a short round trip Reno's one segment a round trip would be faster, and the window keeps up with it.
TEST(NetstackCubic, GrowsAtLeastAsFastAsRenoWould) {
  Cubic cubic;
  Rounds run{cubic, Cubic::Clock::time_point{std::chrono::seconds(100)}, cubic.reduced(1000 * kMss, kMss),
             milliseconds(1)};
  for (int i = 0; i < 100; ++i) run.round();
  // Reno with a reduction to 0.7 grows 0.53 segments a round trip to be as fair as Reno halving.
  EXPECT_GE(run.window, 700 * kMss + 52 * kMss);
}

// A window far below the cubic (restarted from one segment, say) does not jump to it.
TEST(NetstackCubic, NeverGrowsMoreThanHalfAgainInARoundTrip) {
  Cubic cubic;
  (void)cubic.reduced(1000 * kMss, kMss);
  Rounds run{cubic, Cubic::Clock::time_point{std::chrono::seconds(100)}, 10 * kMss, milliseconds(20)};
  run.round();
  EXPECT_GT(run.window, 10 * kMss);
  EXPECT_LE(run.window, 15 * kMss + kMss);
}

}  // namespace
}  // namespace lumaq::netstack
