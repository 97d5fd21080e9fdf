/*
 * Feeds counters to the replay filter and checks which it accepts. What a filter accepts depends
 * on the counters it saw before, so the order of steps within a row matters and each row gets its
 * own filter. One test covers the edges by hand, the other a long run with neighbours swapped.
 */
#include "wireguard/replay.h"

#include <gtest/gtest.h>

namespace lumaq::wg {

namespace {
constexpr uint64_t kW = ReplayFilter::kWindowSize;
constexpr uint64_t kLimit = kRejectAfterMessages;
}  // namespace

// Each row is fed in order to one filter; the cases follow RFC 6479's edges.
TEST(WgReplayFilter, WindowEdges) {
  struct Step {
    uint64_t counter;
    bool accepted;
  };
  // With kW + 10 as the highest counter, 10 lies exactly kW behind and is still accepted once,
  // while 9 is too old.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"first and duplicate", {{0, true}, {0, false}, {1, true}, {1, false}}},
      {"out of order inside the window", {{5, true}, {3, true}, {4, true}, {3, false}, {5, false}}},
      {"exactly at the window's edge", {{kW + 10, true}, {10, true}, {10, false}}},
      {"one beyond the window", {{kW + 10, true}, {9, false}}},
      {"far future clears the ring", {{1, true}, {1'000'000, true}, {1, false}, {1'000'000 - 1, true}}},
      {"block boundary", {{63, true}, {64, true}, {127, true}, {128, true}, {64, false}}},
      {"old after a big jump", {{100, true}, {100 + kW + 1, true}, {100, false}, {101, true}}},
      {"limit", {{kLimit - 1, true}, {kLimit, false}, {UINT64_MAX, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayFilter f;
    for (const auto& s : c.steps) EXPECT_EQ(f.accept(s.counter, kLimit), s.accepted) << "counter " << s.counter;
  }
}

TEST(WgReplayFilter, EveryCounterOnceInAScrambledRun) {
  ReplayFilter f;
  // Pairs swapped: 1,0,3,2,... each accepted once, then none again.
  for (uint64_t i = 0; i < 5000; i += 2) {
    EXPECT_TRUE(f.accept(i + 1, kLimit));
    EXPECT_TRUE(f.accept(i, kLimit));
  }
  // The highest counter is now 4999, so these last kW are refused as duplicates, not for their
  // age.
  for (uint64_t i = 5000 - kW; i < 5000; ++i) EXPECT_FALSE(f.accept(i, kLimit)) << i;
  f.reset();
  EXPECT_TRUE(f.accept(0, kLimit));
}

}  // namespace lumaq::wg
