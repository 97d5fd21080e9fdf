#include "http/hangup.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <future>

namespace lumaq::http {
namespace {

// A connected pair: the server's end and the client's.
struct Pair {
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    server = Fd(fds[0]);
    client = Fd(fds[1]);
  }
  Fd server, client;
};

// Bounds each wait so that a broken watch fails the test instead of hanging it.
constexpr auto kLimit = std::chrono::seconds(10);

TEST(HangupWatch, ClientHangingUpEndsTheContext) {
  Pair p;
  Context gone = Context().withCancel();
  std::promise<void> fired;
  std::stop_callback cb(gone.token(), [&] { fired.set_value(); });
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
        ASSERT_EQ(::send(p.client.get(), "G", 1, MSG_NOSIGNAL), 1);
        p.client.reset();
      }
      w.stop();
      w.stop();  // a second stop does nothing
    }
    EXPECT_FALSE(gone.canceled()) << c.name;
    // The byte that made the watch end is still there for the server to read.
    char b = 0;
    if (c.sendFirst) {
      EXPECT_EQ(::recv(p.server.get(), &b, 1, 0), 1) << c.name;
    }
  }
}

}  // namespace
}  // namespace lumaq::http
