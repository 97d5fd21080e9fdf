#include "netstack/growing_window.h"

#include <gtest/gtest.h>

namespace lumaq::netstack {
namespace {

using std::chrono::milliseconds;

TEST(GrowingWindow, GrowsOnlyWhileTheWindowFillsInAboutTheHandshakesRoundTrip) {
  struct Case {
    milliseconds handshake;
    milliseconds took;
    bool grows;
  };
  const Case cases[] = {
      {milliseconds(20), milliseconds(21), true},   // a far node: the window holds the download back
      {milliseconds(20), milliseconds(30), true},   // ... within half again the round trip
      {milliseconds(20), milliseconds(31), false},  // the path is slower than the window allows
      {milliseconds(1), milliseconds(7), false},    // a near node whose queue grew with the window
      {milliseconds(0), milliseconds(1), false},    // no handshake timed (accepted, or its SYN resent)
  };
  for (const Case& c : cases) {
    GrowingWindow w(kReceiveInitial, kReceiveMost, c.handshake);
    const uint32_t by = w.filled(c.took);
    EXPECT_EQ(by > 0, c.grows) << c.handshake.count() << " ms, " << c.took.count() << " ms";
    EXPECT_EQ(w.bytes(), kReceiveInitial + by);
  }
}

TEST(GrowingWindow, DoublesUpToItsMost) {
  GrowingWindow w(kReceiveInitial, kReceiveMost, milliseconds(20));
  EXPECT_EQ(w.filled(milliseconds(20)), kReceiveInitial);
  EXPECT_EQ(w.bytes(), 2 * kReceiveInitial);
  for (int i = 0; i < 10; ++i) w.filled(milliseconds(20));
  EXPECT_EQ(w.bytes(), kReceiveMost);
  EXPECT_EQ(w.filled(milliseconds(20)), 0u);
  EXPECT_EQ(kReceiveMost >> kReceiveScale, 0xffffu);  // what the window field of a segment holds

  // A most that is no doubling of the start (a send budget bounded by lwIP's segment queue) is reached exactly.
  GrowingWindow budget(128 * 1024, 200 * 1024, milliseconds(20));
  EXPECT_EQ(budget.filled(milliseconds(20)), 72u * 1024);
  EXPECT_EQ(budget.bytes(), 200u * 1024);
  EXPECT_FALSE(budget.growable());
}

}  // namespace
}  // namespace lumaq::netstack
