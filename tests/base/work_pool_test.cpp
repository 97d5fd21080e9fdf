#include "base/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace lumaq {

// Every iteration runs exactly once, loop after loop, however many helpers there are and whether or not they
// wake in time; what the iterations wrote is seen by the caller once the loop returns.
TEST(WorkPool, EachIterationOnceAndDoneOnReturn) {
  constexpr size_t kLoops = 200;
  for (size_t helpers : {0u, 1u, 3u}) {
    SCOPED_TRACE(helpers);
    WorkPool pool(helpers);
    EXPECT_EQ(pool.helpers(), helpers);
    std::vector<int> hits;
    std::atomic<size_t> elsewhere{0};
    const auto caller = std::this_thread::get_id();
    for (size_t loop = 0; loop < kLoops; ++loop) {
      const size_t n = loop % 37;
      hits.assign(n, 0);
      pool.forEach(n, [&](size_t i) {
        ++hits[i];
        if (std::this_thread::get_id() != caller) elsewhere.fetch_add(1, std::memory_order_relaxed);
      });
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i], 1) << "loop " << loop << " iteration " << i;
    }
    if (helpers == 0) {
      EXPECT_EQ(elsewhere.load(), 0u);
    }
  }
}

}  // namespace lumaq
