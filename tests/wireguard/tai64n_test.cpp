#include "wireguard/tai64n.h"

#include <gtest/gtest.h>

#include "base/random.h"

namespace lumaq::wg {

TEST(WgTai64n, LayoutAndOrder) {
  using namespace std::chrono;
  // 2^62 + 10 + 1 second, 0x12345678 ns with the low 24 bits cleared.
  EXPECT_EQ(hexOf(tai64n(seconds(1) + nanoseconds(0x12345678))), "400000000000000b12000000");
  EXPECT_TRUE(tai64nAfter(tai64n(seconds(2)), tai64n(seconds(1) + nanoseconds(999'000'000))));
  EXPECT_FALSE(tai64nAfter(tai64n(seconds(1)), tai64n(seconds(1))));
  // Inside one whitening step two times give the same timestamp.
  EXPECT_FALSE(tai64nAfter(tai64n(seconds(1) + nanoseconds(1000)), tai64n(seconds(1))));
  EXPECT_TRUE(tai64nAfter(tai64n(seconds(1) + nanoseconds(1 << 24)), tai64n(seconds(1))));
}

}  // namespace lumaq::wg
