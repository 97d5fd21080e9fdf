#include "netstack/delivered.h"

#include <gtest/gtest.h>

namespace lumaq::netstack {
namespace {

using std::chrono::milliseconds;

constexpr auto kShortest = milliseconds(20);

// A connection's sequence numbers as its ACKs come in: what it has sent, and what the peer acknowledged.
struct Flow {
  Delivered d{kShortest};
  Delivered::Clock::time_point now{milliseconds(1000)};
  uint32_t acked = 0xffff'0000;  // wraps on the way
  uint32_t sent = acked;
  // `bytes` more are sent: a round that starts now ends once they are acknowledged.
  void send(uint32_t bytes) {
    sent += bytes;
    d.update(now, acked, 0, sent);
  }
  // `took` later the cumulative ACK has moved on by `bytes`, the peer holding `held` past it.
  void ack(uint32_t bytes, Delivered::Clock::duration took, uint32_t held = 0) {
    now += took;
    acked += bytes;
    d.update(now, acked, held, sent);
  }
  // A round of `bytes` sent at once and acknowledged `took` later, the next round's as much again.
  void round(uint32_t bytes, Delivered::Clock::duration took) {
    ack(bytes, took);
    send(bytes);
  }
};

TEST(NetstackDelivered, IsWhatARoundDeliveredOverTheShortestRoundTrip) {
  struct Case {
    const char* name;
    Delivered::Clock::duration took;
    uint32_t window;
  };
  const Case cases[] = {
      {"as short as the path's: all of it", kShortest, 100'000},
      {"stretched to twice that by a queue or a busy machine: half", 2 * kShortest, 50'000},
      {"ACKs bunched into less than the path's round trip: never more than came", kShortest / 4, 100'000},
  };
  for (const Case& c : cases) {
    Flow f;
    f.send(100'000);
    EXPECT_EQ(f.d.window(f.now), 0u) << c.name << ": no round has ended";
    f.ack(100'000, c.took);
    EXPECT_EQ(f.d.window(f.now), c.window) << c.name;
  }
}

TEST(NetstackDelivered, ARoundEndsOnlyOnceEverythingSentAtItsStartIsAcknowledged) {
  Flow f;
  f.send(100'000);
  f.send(200'000);  // sent within the round: the next one's
  f.ack(99'999, kShortest / 4, 1);
  EXPECT_EQ(f.d.window(f.now), 0u) << "what the peer holds past a hole does not end the round";
  f.ack(1, kShortest * 7 / 4);
  EXPECT_EQ(f.d.window(f.now), 50'000u) << "100,000 bytes in two shortest round trips";
}

// Bytes the peer reported holding count when it reports them, and only then: the cumulative ACK that passes them
// later, when their blocks are gone, delivers nothing more.
TEST(NetstackDelivered, HeldBytesCountOnce) {
  Flow f;
  f.send(50'000);
  f.send(100'000);
  f.ack(50'000, kShortest, 30'000);
  EXPECT_EQ(f.d.window(f.now), 80'000u) << "the round's bytes and what the peer holds of the next";
  f.ack(100'000, kShortest);
  EXPECT_EQ(f.d.window(f.now), 80'000u) << "the next round delivered 70,000 bytes, not 100,000";
}

// In slow start a round sends twice what the one before delivered: the path's rate shows in the round under way.
TEST(NetstackDelivered, TheRoundUnderWayCountsOnceItHasLastedHalfTheShortestRoundTrip) {
  Flow f;
  f.send(50'000);
  f.ack(50'000, kShortest);
  f.send(100'000);
  f.ack(40'000, kShortest * 2 / 5);
  EXPECT_EQ(f.d.window(f.now), 50'000u) << "too short a part of the round to tell its rate";
  f.ack(40'000, kShortest / 5);
  EXPECT_EQ(f.d.window(f.now), 80'000u * 20 / 12) << "80,000 bytes in 12 of the shortest round trip's 20 ms";
}

TEST(NetstackDelivered, KeepsTheMostOfTheLastTenRounds) {
  Flow f;
  f.send(100'000);
  f.ack(100'000, kShortest);
  f.send(30'000);
  for (int i = 0; i < 9; ++i) f.round(30'000, kShortest);
  EXPECT_EQ(f.d.window(f.now), 100'000u);
  f.round(30'000, kShortest);
  EXPECT_EQ(f.d.window(f.now), 30'000u) << "an eleventh round forgets the first";
}

}  // namespace
}  // namespace lumaq::netstack
