/*
 * Checks that Deferred runs its callable once at the end of its scope, by normal exit or by
 * exception, and accepts an empty std::function.
 */
#include "base/deferred.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <type_traits>

namespace lumaq {
namespace {

TEST(Deferred, RunsOnceWhicheverWayTheScopeEnds) {
  int ran = 0;
  {
    Deferred d([&] { ++ran; });
  }
  EXPECT_EQ(ran, 1);
  try {
    Deferred d([&] { ++ran; });
    throw std::runtime_error("out");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(ran, 2);
}

TEST(Deferred, KeepsALambdaAsItIsAndAnEmptyFunctionDoesNothing) {
  auto step = [] {};
  // Deduction must keep the lambda's own type instead of wrapping it in a std::function.
  static_assert(std::is_same_v<decltype(Deferred(step)), Deferred<decltype(step)>>);
  { Deferred d{std::function<void()>()}; }
  int ran = 0;
  {
    Deferred d{std::function<void()>([&] { ++ran; })};
  }
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace lumaq
