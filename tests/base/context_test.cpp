/*
 * Checks how cancelling and deadlines pass down a chain of contexts.
 */
#include "base/context.h"

#include <gtest/gtest.h>

namespace lumaq {

TEST(Context, CancelReachesChildrenNotParents) {
  Context root;
  Context child = root.withCancel();
  // An hour cannot run out during the test, so the grandchild can only end through its parent.
  Context grandchild = child.withTimeout(std::chrono::hours(1));
  child.cancel();
  EXPECT_FALSE(root.done());
  EXPECT_TRUE(child.canceled());
  EXPECT_TRUE(grandchild.canceled());
  EXPECT_TRUE(grandchild.token().canceled());
  EXPECT_EQ(grandchild.err().text(), "context canceled");
}

TEST(Context, EarlierDeadlineWins) {
  Context root;
  auto now = SteadyClock::now();
  Context a = root.withDeadline(now + std::chrono::seconds(5));
  Context b = a.withDeadline(now + std::chrono::seconds(50));
  // The child asked for 50 seconds, but its parent's 5 still bind it.
  EXPECT_EQ(b.deadline(), now + std::chrono::seconds(5));
  Context past = root.withDeadline(now - std::chrono::seconds(1));
  EXPECT_TRUE(past.done());
  // A passed deadline ends a context without counting as a cancel, and err() tells the two apart.
  EXPECT_FALSE(past.canceled());
  EXPECT_EQ(past.err().text(), "context deadline exceeded");
  EXPECT_EQ(root.err().text(), "");
}

}  // namespace lumaq
