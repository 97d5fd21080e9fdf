#include "platform/poller.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/socket.h"

namespace lumaq::platform {
namespace {

constexpr int kPatienceMs = 10000;  // an upper bound for the machine's stalls, not a timing
constexpr uint64_t kWakeTag = 7;
constexpr uint64_t kSocketTag = 42;

struct Fixture {
  Poller poller = Poller::create().value();
  Waker waker = Waker::create().value();
};

// Waits for the next batch of events; an empty result means the patience ran out.
std::vector<PollEvent> next(Poller& p, int timeoutMs = kPatienceMs) {
  std::array<PollEvent, 8> events{};
  auto n = p.wait(events, timeoutMs);
  EXPECT_TRUE(n) << n.error().message();
  return {events.begin(), events.begin() + static_cast<std::ptrdiff_t>(n.value_or(0))};
}

uint32_t readyOf(const std::vector<PollEvent>& events, uint64_t tag) {
  uint32_t r = 0;
  for (const auto& e : events)
    if (e.tag == tag) r |= e.ready;
  return r;
}

TEST(Poller, WakeFromAnotherThreadEndsTheWait) {
  Fixture f;
  ASSERT_FALSE(f.poller.add(f.waker, kWakeTag));
  std::jthread waker([&] { f.waker.wake(); });
  auto events = next(f.poller);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].tag, kWakeTag);
  // Set until drained, then quiet.
  EXPECT_EQ(next(f.poller, 0).size(), 1u);
  f.waker.drain();
  EXPECT_TRUE(next(f.poller, 0).empty());
}

TEST(Poller, WakesBeforeTheWaitAreNotLost) {
  Fixture f;
  ASSERT_FALSE(f.poller.add(f.waker, kWakeTag));
  f.waker.wake();
  f.waker.wake();
  EXPECT_EQ(readyOf(next(f.poller), kWakeTag), kReadable);
  f.waker.drain();
  EXPECT_TRUE(next(f.poller, 0).empty());
}

// A wake ends the brief wait long before its limit, and stays for the poller to report.
TEST(Poller, WakeEndsABriefWaitAndStaysSet) {
  Fixture f;
  ASSERT_FALSE(f.poller.add(f.waker, kWakeTag));
  const auto patience = std::chrono::milliseconds(kPatienceMs);
  const auto start = std::chrono::steady_clock::now();
  std::jthread waker([&] { f.waker.wake(); });
  f.waker.await(patience);
  EXPECT_LT(std::chrono::steady_clock::now() - start, patience);
  EXPECT_EQ(readyOf(next(f.poller), kWakeTag), kReadable);
}

TEST(Poller, NothingReadyTimesOut) {
  Fixture f;
  ASSERT_FALSE(f.poller.add(f.waker, kWakeTag));
  EXPECT_TRUE(next(f.poller, 1).empty());
}

// The relay's use: edge reports for a stream socket, with the owner reading until it would block.
TEST(Poller, EdgeReportsOfAStreamSocket) {
  Fixture f;
  auto pair = streamPair();
  ASSERT_TRUE(pair);
  auto& [watched, peer] = *pair;
  ASSERT_FALSE(setNonBlocking(watched.get()));
  ASSERT_FALSE(f.poller.add(watched.get(), kSocketTag, Trigger::Edge));
  EXPECT_TRUE(readyOf(next(f.poller), kSocketTag) & kWritable);

  ASSERT_TRUE(send(peer.get(), "ping", 4));
  uint32_t ready = 0;
  for (int i = 0; i < 3 && !(ready & kReadable); ++i) ready |= readyOf(next(f.poller), kSocketTag);
  ASSERT_TRUE(ready & kReadable);
  char buf[16];
  auto n = receive(watched.get(), buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "ping");
  n = receive(watched.get(), buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(wouldBlock(n.error()));

  shutdownSocket(peer.get(), Shut::Write);
  ready = 0;
  for (int i = 0; i < 3 && !(ready & kPeerShut); ++i) ready |= readyOf(next(f.poller), kSocketTag);
  EXPECT_TRUE(ready & kPeerShut);
  EXPECT_TRUE(ready & kReadable);
  n = receive(watched.get(), buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

// Writability is reported when the socket is added and after a write that would block, not each time the
// other end reads: a relay that keeps up would otherwise wake its poller for every read.
TEST(Poller, EdgeReportsWritabilityOnlyAfterABlockedWrite) {
  constexpr size_t kMostToFill = 64 << 20;  // bounds the filling; the socket buffers are far smaller
  Fixture f;
  auto pair = streamPair();
  ASSERT_TRUE(pair);
  auto& [watched, peer] = *pair;
  ASSERT_FALSE(setNonBlocking(watched.get()));
  ASSERT_FALSE(setNonBlocking(peer.get()));
  ASSERT_FALSE(f.poller.add(watched.get(), kSocketTag, Trigger::Edge));
  EXPECT_TRUE(readyOf(next(f.poller), kSocketTag) & kWritable);
  ASSERT_FALSE(f.poller.watchWrites(watched.get(), kSocketTag, false));

  std::vector<char> chunk(64 * 1024, 'x');
  auto drainPeer = [&] {
    size_t got = 0;
    for (size_t i = 0; i < kMostToFill / chunk.size() + 1; ++i) {
      auto n = receive(peer.get(), chunk.data(), chunk.size());
      if (!n || *n == 0) break;
      got += *n;
    }
    return got;
  };
  ASSERT_TRUE(send(watched.get(), "ping", 4));
  uint32_t afterRead = 0;
  for (int i = 0; i < 50 && drainPeer() == 0; ++i) afterRead |= readyOf(next(f.poller, 10), kSocketTag);
  afterRead |= readyOf(next(f.poller, 0), kSocketTag);
  EXPECT_FALSE(afterRead & kWritable);

  size_t filled = 0;
  for (; filled < kMostToFill; filled += chunk.size()) {
    auto n = send(watched.get(), chunk.data(), chunk.size());
    if (!n) {
      ASSERT_TRUE(wouldBlock(n.error())) << n.error().message();
      break;
    }
  }
  ASSERT_LT(filled, kMostToFill);
  ASSERT_FALSE(f.poller.watchWrites(watched.get(), kSocketTag, true));
  uint32_t ready = 0;
  for (int i = 0; i < 50 && !(ready & kWritable); ++i) {
    drainPeer();
    ready |= readyOf(next(f.poller, 100), kSocketTag);
  }
  EXPECT_TRUE(ready & kWritable);
}

// A forgotten, closed socket is reported no more, even when its number is taken again.
TEST(Poller, ForgottenSocketIsNotReported) {
  Fixture f;
  ASSERT_FALSE(f.poller.add(f.waker, kWakeTag));
  auto pair = streamPair();
  ASSERT_TRUE(pair);
  ASSERT_FALSE(setNonBlocking(pair->first.get()));
  ASSERT_FALSE(f.poller.add(pair->first.get(), kSocketTag, Trigger::Readable));
  const int fd = pair->first.get();
  pair->first.reset();
  f.poller.forget(fd);
  auto again = streamPair();
  ASSERT_TRUE(again);
  ASSERT_TRUE(send(again->second.get(), "x", 1));
  ASSERT_TRUE(send(again->first.get(), "x", 1));
  f.waker.wake();
  const auto events = next(f.poller);
  EXPECT_EQ(readyOf(events, kWakeTag), kReadable);
  EXPECT_EQ(readyOf(events, kSocketTag), 0u);
}

}  // namespace
}  // namespace lumaq::platform
