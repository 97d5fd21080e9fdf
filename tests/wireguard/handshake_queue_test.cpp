#include "wireguard/handshake_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumaq::wg {
namespace {

std::vector<uint8_t> message(uint8_t tag, size_t size = kInitiationSize) { return std::vector<uint8_t>(size, tag); }

const Endpoint kFrom = Endpoint::ipv4({127, 0, 0, 1}, 51820);

TEST(HandshakeQueue, KeepsOrderAndDropsWhatFindsItFull) {
  HandshakeQueue q(4);
  for (uint8_t i = 0; i < 4; ++i) EXPECT_TRUE(q.push(message(i), kFrom));
  EXPECT_FALSE(q.push(message(9), kFrom));
  EXPECT_FALSE(HandshakeQueue(4).push(message(1, kInitiationSize + 1), kFrom));  // no handshake is that long
  HandshakeQueue::Item item;
  for (uint8_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(q.pop(item, Duration{}));
    EXPECT_EQ(std::vector<uint8_t>(item.datagram().begin(), item.datagram().end()), message(i));
  }
  // Room again, and the ring wraps in order.
  EXPECT_TRUE(q.push(message(4, kResponseSize), kFrom));
  for (uint8_t i = 2; i < 5; ++i) {
    ASSERT_TRUE(q.pop(item, Duration{}));
    EXPECT_EQ(item.datagram()[0], i);
    EXPECT_EQ(item.from, kFrom);
  }
  EXPECT_EQ(item.size, kResponseSize);
  EXPECT_FALSE(q.pop(item, Duration{}));
  EXPECT_TRUE(q.empty());
}

// Under load from the moment the queue is an eighth full, and for the hold after the last such moment, so
// that cookie replies engage while the queue still has room and a flood that pauses does not switch them off.
TEST(HandshakeQueue, UnderLoadFromItsDepthAndForTheHoldAfter) {
  HandshakeQueue q;
  HandshakeQueue::Item item;
  const Duration t0 = 100s;
  for (size_t i = 0; i + 1 < kUnderLoadQueueDepth; ++i) ASSERT_TRUE(q.push(message(1), kFrom));
  EXPECT_EQ(q.pop(item, t0), false);  // one short of the depth, this one included
  ASSERT_TRUE(q.push(message(1), kFrom));
  ASSERT_TRUE(q.push(message(1), kFrom));
  EXPECT_EQ(q.pop(item, t0), true);  // the depth reached
  // Drained to one left, the load holds until the hold has passed since that moment.
  while (q.size() > 1) EXPECT_EQ(q.pop(item, t0 + kUnderLoadHold / 2), true);
  EXPECT_EQ(q.pop(item, t0 + kUnderLoadHold - 1ns), true);
  ASSERT_TRUE(q.push(message(1), kFrom));
  EXPECT_EQ(q.pop(item, t0 + kUnderLoadHold), false);
  static_assert(kUnderLoadQueueDepth < kHandshakeQueueSize);
}

}  // namespace
}  // namespace lumaq::wg
