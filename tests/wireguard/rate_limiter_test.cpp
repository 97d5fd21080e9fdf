/*
 * Drives the limiter with made-up times, so no test sleeps or depends on the machine's speed. The
 * first test replays each case's steps on a fresh limiter and counts how many requests pass, with
 * expected numbers built from the limiter's own constants. The second fills the table of sources
 * to its limit and then lets time free it.
 */
#include "wireguard/rate_limiter.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumaq::wg {
namespace {

using namespace std::chrono_literals;

Endpoint v4(uint8_t last, uint16_t port = 51820) { return Endpoint::ipv4({192, 0, 2, last}, port); }
// The result is dereferenced unchecked, so the text must be a valid endpoint.
Endpoint v6(const char* text) { return *Endpoint::parse(text); }

// Each step makes `tries` requests from one source at one moment and expects
// `allowed` of them through.
struct Step {
  Endpoint from;
  Duration at;
  int tries;
  int allowed;
};

TEST(RateLimiter, BucketPerSource) {
  // Time in which one request is earned back. In the refill case the bucket is empty at 0; after
  // one token 1 of 2 tries passes, and by three tokens two more are earned, so 2 of 3 pass.
  const Duration token = Duration(1s) / kHandshakesPerSecondPerSource;
  const int burst = kHandshakeBurstPerSource;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a burst, then nothing", {{v4(1), 0s, burst + 3, burst}}},
      {"refills at the rate", {{v4(1), 0s, burst, burst}, {v4(1), token, 2, 1}, {v4(1), 3 * token, 3, 2}}},
      {"never beyond the burst", {{v4(1), 0s, burst, burst}, {v4(1), 100 * token, burst + 2, burst}}},
      {"another address has its own", {{v4(1), 0s, burst + 1, burst}, {v4(2), 0s, burst + 1, burst}}},
      {"the port makes no other source", {{v4(1, 1000), 0s, burst, burst}, {v4(1, 2000), 0s, 1, 0}}},
      {"IPv6 by /64",
       {{v6("[fd00::1]:1"), 0s, burst, burst}, {v6("[fd00::2]:1"), 0s, 1, 0}, {v6("[fd00:0:0:1::1]:1"), 0s, 1, 1}}},
      {"an IPv4 address and the IPv6 /64 with the same bits are apart",
       {{v6("[0:0:c000:200::]:1"), 0s, burst, burst}, {v4(0), 0s, 1, 1}}},
      {"a clock that steps back takes nothing", {{v4(1), 10 * token, burst, burst}, {v4(1), 0s, 1, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RateLimiter limiter;
    const Duration base = 1000s;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      int allowed = 0;
      for (int t = 0; t < s.tries; ++t) allowed += limiter.allow(s.from, base + s.at);
      EXPECT_EQ(allowed, s.allowed) << "step " << i;
    }
  }
}

// Sources idle long enough to be full again are forgotten; until the table
// has room, a new source is refused, while known ones keep their buckets.
TEST(RateLimiter, TableStaysBounded) {
  RateLimiter limiter;
  const Duration t0 = 1000s;
  for (size_t i = 0; i < kMaxRateLimitedSources; ++i) {
    Endpoint e;
    e.v6 = true;
    // Bytes 6 and 7 lie inside the /64, so each i is a source of its own; these 16 bits tell at
    // most 65536 apart.
    e.addr[6] = static_cast<uint8_t>(i >> 8);
    e.addr[7] = static_cast<uint8_t>(i);
    ASSERT_TRUE(limiter.allow(e, t0));
  }
  EXPECT_EQ(limiter.sources(), kMaxRateLimitedSources);
  EXPECT_FALSE(limiter.allow(v4(1), t0));
  EXPECT_EQ(limiter.sources(), kMaxRateLimitedSources);
  // One second is enough to refill the idle buckets, so the old entries go and only the new source
  // remains.
  EXPECT_TRUE(limiter.allow(v4(1), t0 + 1s));
  EXPECT_EQ(limiter.sources(), 1u);
}

}  // namespace
}  // namespace lumaq::wg
