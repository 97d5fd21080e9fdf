#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

namespace lumaq {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, WaitsForEveryTaskIncludingOnesThatThrow) {
  constexpr int kTasks = 8;
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<int> finished = 0;
  TaskGroup group("test task");
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(group.spawn([go, &finished, i] {
      go.wait();
      if (i % 2 == 0) throw std::runtime_error("a task's own failure");
      ++finished;
    }));
  }
  EXPECT_EQ(finished, 0) << "the tasks are all held";
  release.set_value();
  group.wait();
  EXPECT_EQ(finished, kTasks / 2);
  group.wait();  // nothing runs any more: returns at once
}

// What a task holds (here a flag set by its destructor) is gone by the time
// the owner's wait returns, so it may not outlive the owner either. The
// destructor takes its time, so that a wait that returns before it, or a
// task counted out before it is destroyed, finds the flag still unset.
TEST(TaskGroup, ATaskIsDestroyedBeforeItCountsAsEnded) {
  struct SetOnDestroy {
    std::atomic<bool>* flag;
    ~SetOnDestroy() {
      std::this_thread::sleep_for(5ms);
      *flag = true;
    }
  };
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> destroyed = false;
    TaskGroup group("test task");
    // Made in place: a temporary's destructor would set the flag at once.
    auto held = std::make_shared<SetOnDestroy>(&destroyed);
    ASSERT_TRUE(group.spawn([held = std::move(held)] {}));
    group.wait();
    EXPECT_TRUE(destroyed) << "round " << round;
  }
}

TEST(TaskGroup, DestructorWaitsForTheTasks) {
  std::atomic<bool> done = false;
  {
    TaskGroup group("test task");
    std::promise<void> started;
    auto running = started.get_future();
    ASSERT_TRUE(group.spawn([&] {
      started.set_value();
      std::this_thread::sleep_for(20ms);
      done = true;
    }));
    running.wait();
  }
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace lumaq
