#include "http/hangup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>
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

// The threads of this process, where the system tells (0 where it does not).
size_t threadCount() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/self/task", ec);
  if (ec) return 0;
  return static_cast<size_t>(std::distance(it, std::filesystem::directory_iterator()));
}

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

// A kept connection's requests are watched one after another on the same socket: the watch of a later one
// still sees its client hang up, however the earlier one's watch ended.
TEST(HangupWatch, EachRequestOfAKeptConnectionIsWatched) {
  for (bool endedByNextRequest : {true, false}) {
    Pair p;
    Context first = Context().withCancel();
    {
      HangupWatch w(first);
      w.start(p.server.get());
      if (endedByNextRequest) {
        ASSERT_EQ(platform::send(p.client.get(), "G", 1).value_or(0), 1u);
      }
      w.stop();
    }
    if (endedByNextRequest) {
      char b = 0;
      ASSERT_EQ(platform::receive(p.server.get(), &b, 1).value_or(0), 1u);
    }
    Context second = Context().withCancel();
    std::promise<void> fired;
    OnCancel cb(second.token(), [&] { fired.set_value(); });
    HangupWatch w(second);
    w.start(p.server.get());
    p.client.reset();
    EXPECT_EQ(fired.get_future().wait_for(kLimit), std::future_status::ready) << endedByNextRequest;
    EXPECT_FALSE(first.canceled());
  }
}

// Many requests wait at once, more than one wait of the system's simplest call takes: each hang-up ends its own
// request only, and the watches cost no thread each.
TEST(HangupWatch, ManyWatchesAtOnceEachEndOnlyTheirOwn) {
  constexpr size_t kWatches = 40;
  const size_t gone[] = {3, 17, 38};
  std::vector<Pair> pairs(kWatches);
  std::vector<Context> contexts;
  std::vector<std::promise<void>> fired(kWatches);
  std::vector<std::unique_ptr<OnCancel>> callbacks;
  std::vector<std::unique_ptr<HangupWatch>> watches;
  const size_t threadsBefore = threadCount();
  for (size_t i = 0; i < kWatches; ++i) {
    contexts.push_back(Context().withCancel());
    callbacks.push_back(std::make_unique<OnCancel>(contexts[i].token(), [&fired, i] { fired[i].set_value(); }));
    watches.push_back(std::make_unique<HangupWatch>(contexts[i]));
    watches[i]->start(pairs[i].server.get());
  }
  if (threadsBefore != 0) {
    EXPECT_LE(threadCount(), threadsBefore + 1);
  }
  for (size_t i : gone) pairs[i].client.reset();
  for (size_t i : gone) EXPECT_EQ(fired[i].get_future().wait_for(kLimit), std::future_status::ready) << i;
  watches.clear();  // every watch stopped: the rest can no longer be ended by it
  for (size_t i = 0; i < kWatches; ++i) {
    const bool hungUp = std::find(std::begin(gone), std::end(gone), i) != std::end(gone);
    EXPECT_EQ(contexts[i].canceled(), hungUp) << i;
  }
}

}  // namespace
}  // namespace lumaq::http
