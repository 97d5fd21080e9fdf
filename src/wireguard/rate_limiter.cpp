#include "wireguard/rate_limiter.h"

#include <algorithm>

namespace lumaq::wg {

namespace {

// A token is the time between two messages at the allowed rate.
constexpr Duration kTokenCost = Duration(1s) / kHandshakesPerSecondPerSource;
constexpr Duration kMaxTokens = kTokenCost * kHandshakeBurstPerSource;
// A bucket idle this long is full again, so forgetting it changes nothing.
constexpr Duration kIdleForget = 1s;
static_assert(kIdleForget >= kMaxTokens);

}  // namespace

RateLimiter::Source RateLimiter::sourceOf(const Endpoint& from) {
  uint64_t key = 0;
  const size_t significant = from.v6 ? 8 : 4;
  for (size_t i = 0; i < significant; ++i) key = key << 8 | from.addr[i];
  return {from.v6, key};
}

void RateLimiter::forgetIdle(Duration now) {
  if (now - lastSweep_ < kIdleForget) return;
  lastSweep_ = now;
  std::erase_if(buckets_, [now](const auto& entry) { return now - entry.second.last >= kIdleForget; });
}

bool RateLimiter::allow(const Endpoint& from, Duration now) {
  forgetIdle(now);
  auto [it, added] = buckets_.try_emplace(sourceOf(from));
  Bucket& b = it->second;
  if (added) {
    if (buckets_.size() > kMaxRateLimitedSources) {
      buckets_.erase(it);
      return false;
    }
    b = Bucket{kMaxTokens - kTokenCost, now};
    return true;
  }
  b.tokens = std::min(kMaxTokens, b.tokens + std::max(Duration{}, now - b.last));
  b.last = std::max(b.last, now);
  if (b.tokens < kTokenCost) return false;
  b.tokens -= kTokenCost;
  return true;
}

}  // namespace lumaq::wg
