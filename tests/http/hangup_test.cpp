#include "http/hangup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "platform/socket.h"

namespace lumaq::http {
namespace {

// A connected pair: the server's end and the client's.
struct Pair {
  Pair() {
    auto fds = platform::streamPair();
    if (!fds) throw std::runtime_error("stream pair");
    server = std::move(fds->first);
    client = std::move(fds->second);
  }
  Fd server, client;
};

// Bounds each wait so that a broken watch fails the test instead of hanging it.
constexpr auto kLimit = std::chrono::seconds(10);

TEST(HangupWatch, ClientHangingUpEndsTheContext) {
  Pair p;
  Context gone = Context().withCancel();
  std::promise<void> fired;
  OnCancel cb(gone.token(), [&] { fired.set_value(); });
  HangupWatch w(gone);
  w.start(p.server.get());
  p.client.reset();
  EXPECT_EQ(fired.get_future().wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(gone.canceled());
}

TEST(HangupWatch, MoreFromTheClientOrAStopEndsOnlyTheWatch) {
  struct Case {
    const char* name;
    bool sendFirst;
  } cases[] = {{"the next request arrives, then the client closes", true}, {"stopped while waiting", false}};
  for (const auto& c : cases) {
    Pair p;
    Context gone = Context().withCancel();
    {
      HangupWatch w(gone);
      w.start(p.server.get());
      if (c.sendFirst) {
        ASSERT_EQ(platform::send(p.client.get(), "G", 1).value_or(0), 1u);
        p.client.reset();
      }
      w.stop();
      w.stop();  // a second stop does nothing
    }
    EXPECT_FALSE(gone.canceled()) << c.name;
    // The byte that made the watch end is still there for the server to read.
    char b = 0;
    if (c.sendFirst) {
      EXPECT_EQ(platform::receive(p.server.get(), &b, 1).value_or(0), 1u) << c.name;
    }
  }
}

}  // namespace
}  // namespace lumaq::http
