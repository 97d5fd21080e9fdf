#include "base/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace lumaq {
namespace {

using namespace std::chrono_literals;

TEST(Cancel, CallbacksRunOnceAndLateOnesAtOnce) {
  CancelSource src;
  int early = 0, late = 0, gone = 0;
  OnCancel a(src.token(), [&] { ++early; });
  {
    OnCancel b(src.token(), [&] { ++gone; });
  }  // ended before the cancel: never runs
  EXPECT_FALSE(src.canceled());
  EXPECT_TRUE(src.cancel());
  EXPECT_FALSE(src.cancel());
  OnCancel c(src.token(), [&] { ++late; });
  EXPECT_EQ(early, 1);
  EXPECT_EQ(late, 1);
  EXPECT_EQ(gone, 0);
  EXPECT_TRUE(src.token().canceled());
}

// The guarantee the I/O code leans on: once the destructor returns, the callback has finished, even when
// another thread was running it at that moment.
TEST(Cancel, DestructorWaitsForARunOnAnotherThread) {
  for (int round = 0; round < 200; ++round) {
    CancelSource src;
    std::atomic<bool> inside{false}, finished{false};
    auto cb = std::make_unique<OnCancel>(src.token(), [&] {
      inside = true;
      std::this_thread::sleep_for(1ms);
      finished = true;
    });
    std::thread canceller([&] { src.cancel(); });
    while (round % 2 == 0 && !inside) std::this_thread::yield();
    cb.reset();
    const bool started = inside, ended = finished;
    EXPECT_TRUE(!started || ended) << "round " << round;
    canceller.join();
    // Ended before the cancel reached it, a callback never runs afterwards.
    EXPECT_EQ(inside.load(), finished.load()) << "round " << round;
    if (round % 2 == 0) {
      EXPECT_TRUE(finished) << "round " << round;
    }
  }
}

TEST(Cancel, ACallbackMayEndItsOwnRegistration) {
  CancelSource src;
  std::unique_ptr<OnCancel> self;
  bool ran = false;
  self = std::make_unique<OnCancel>(src.token(), [&] {
    ran = true;
    self.reset();
  });
  auto done = std::async(std::launch::async, [&] { src.cancel(); });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(ran);
  EXPECT_EQ(self, nullptr);
}

}  // namespace
}  // namespace lumaq
