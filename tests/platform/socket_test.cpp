#include "platform/socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace lumaq::platform {
namespace {

constexpr auto kPatience = std::chrono::seconds(10);  // an upper bound for the machine's stalls, not a timing

// A wait may return early (see waitSocket): the helpers wait again until the patience runs out.
bool waitUntilReady(int fd, short want) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until) {
    auto ready = waitSocket(fd, want, 1000);
    if (!ready) return false;
    if (*ready) return true;
  }
  return false;
}

std::string readAll(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    if (!waitUntilReady(fd, kWaitRead)) return got + "<stalled>";
    auto n = receive(fd, buf, sizeof buf);
    if (!n && wouldBlock(n.error())) continue;
    if (!n || *n == 0) return got;
    got.append(buf, *n);
  }
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = send(fd, data.data(), data.size());
    if (!n && wouldBlock(n.error())) {
      ASSERT_TRUE(waitUntilReady(fd, kWaitWrite));
      continue;
    }
    ASSERT_TRUE(n) << n.error().message();
    data.remove_prefix(*n);
  }
}

std::pair<Fd, Fd> nonBlockingPair() {
  auto pair = streamPair(1 << 16);
  EXPECT_TRUE(pair) << pair.error().message();
  if (!pair) return {};
  EXPECT_FALSE(setNonBlocking(pair->first.get()));
  EXPECT_FALSE(setNonBlocking(pair->second.get()));
  return std::move(*pair);
}

// Far more than the buffers hold, both ways at once: neither side may need the other to read first.
TEST(StreamPair, CarriesBothWaysAtOnce) {
  auto [a, b] = nonBlockingPair();
  ASSERT_TRUE(a && b);
  std::string one(3 << 20, 'a'), two(2 << 20, 'b');
  for (size_t i = 0; i < one.size(); i += 4099) one[i] = static_cast<char>('0' + i % 10);
  std::string gotAtB, gotAtA;
  std::jthread writerA([&] {
    writeAll(a.get(), one);
    shutdownSocket(a.get(), Shut::Write);
  });
  std::jthread readerA([&] { gotAtA = readAll(a.get()); });
  std::jthread writerB([&] {
    writeAll(b.get(), two);
    shutdownSocket(b.get(), Shut::Write);
  });
  gotAtB = readAll(b.get());
  writerA.join();
  writerB.join();
  readerA.join();
  EXPECT_TRUE(gotAtB == one) << gotAtB.size();
  EXPECT_TRUE(gotAtA == two) << gotAtA.size();
}

// After one end shuts its sending side the other reads the rest and then the end, and may still answer.
TEST(StreamPair, HalfCloseKeepsTheOtherDirection) {
  auto [a, b] = nonBlockingPair();
  ASSERT_TRUE(a && b);
  writeAll(a.get(), "request");
  shutdownSocket(a.get(), Shut::Write);
  EXPECT_EQ(readAll(b.get()), "request");
  writeAll(b.get(), "answer");
  b.reset();
  EXPECT_EQ(readAll(a.get()), "answer");
}

TEST(StreamPair, NothingToReadWouldBlock) {
  auto [a, b] = nonBlockingPair();
  ASSERT_TRUE(a && b);
  char c;
  auto n = receive(a.get(), &c, 1);
  ASSERT_FALSE(n);
  EXPECT_TRUE(wouldBlock(n.error())) << n.error().message();
  EXPECT_FALSE(waitSocket(a.get(), kWaitRead, 0).value_or(true));
  EXPECT_TRUE(waitSocket(a.get(), kWaitWrite, 0).value_or(false));
}

TEST(StreamPair, SendPiecesKeepsTheirOrder) {
  auto [a, b] = nonBlockingPair();
  ASSERT_TRUE(a && b);
  const std::string x = "first ", y = "second ", z = "third";
  const std::span<const uint8_t> pieces[] = {
      {reinterpret_cast<const uint8_t*>(x.data()), x.size()},
      {reinterpret_cast<const uint8_t*>(y.data()), y.size()},
      {reinterpret_cast<const uint8_t*>(z.data()), z.size()},
  };
  auto n = sendPieces(a.get(), pieces);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, x.size() + y.size() + z.size());
  a.reset();
  EXPECT_EQ(readAll(b.get()), "first second third");
}

// A peer that is gone makes a write fail (and the process goes on: no signal ends it).
TEST(StreamPair, WriteToAClosedPeerFails) {
  auto [a, b] = nonBlockingPair();
  ASSERT_TRUE(a && b);
  b.reset();
  bool failed = false;
  for (int i = 0; i < 100 && !failed; ++i) {
    auto n = send(a.get(), "x", 1);
    failed = !n && !wouldBlock(n.error());
    if (!failed) (void)waitSocket(a.get(), kWaitRead, 10);
  }
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace lumaq::platform
