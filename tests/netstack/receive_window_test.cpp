#include "netstack/receive_window.h"

#include <gtest/gtest.h>

namespace lumaq::netstack {
namespace {

using std::chrono::milliseconds;

TEST(ReceiveWindow, GrowsOnlyWhileTheWindowFillsInAboutTheHandshakesRoundTrip) {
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
    ReceiveWindow w(c.handshake);
    const uint32_t by = w.filled(c.took);
    EXPECT_EQ(by > 0, c.grows) << c.handshake.count() << " ms, " << c.took.count() << " ms";
    EXPECT_EQ(w.bytes(), ReceiveWindow::kInitial + by);
  }
}

TEST(ReceiveWindow, DoublesUpToTheMostTheScaleCanSay) {
  ReceiveWindow w(milliseconds(20));
  EXPECT_EQ(w.filled(milliseconds(20)), ReceiveWindow::kInitial);
  EXPECT_EQ(w.bytes(), 2 * ReceiveWindow::kInitial);
  for (int i = 0; i < 10; ++i) w.filled(milliseconds(20));
  EXPECT_EQ(w.bytes(), ReceiveWindow::kMost);
  EXPECT_EQ(w.filled(milliseconds(20)), 0u);
  EXPECT_EQ(ReceiveWindow::kMost >> kReceiveScale, 0xffffu);  // what the window field of a segment holds
}

}  // namespace
}  // namespace lumaq::netstack
