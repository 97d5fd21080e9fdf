#include "http/move_bytes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "platform/socket.h"

namespace lumaq::http {
namespace {

// The pattern of byte i, so that a cut, a shift or a repeat shows.
char at(size_t i) { return static_cast<char>(i % 251); }

// Writes of the pattern, waiting as needed, from `from` on, `count` bytes; then the end of the stream when asked.
void writePattern(Fd& fd, size_t from, size_t count, bool close) {
  std::string piece;
  for (size_t done = 0; done < count;) {
    piece.clear();
    for (size_t i = 0; i < std::min<size_t>(65536, count - done); ++i) piece += at(from + done + i);
    size_t sent = 0;
    while (sent < piece.size()) {
      auto n = platform::send(fd.get(), piece.data() + sent, piece.size() - sent);
      if (!n && platform::wouldBlock(n.error())) {
        (void)platform::waitSocket(fd.get(), platform::kWaitWrite, 100);
        continue;
      }
      if (!n) return;
      sent += *n;
    }
    done += piece.size();
  }
  if (close) fd.reset();
}

// Reads until the stream ends; what came.
std::string readAll(Fd& fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    auto n = platform::receive(fd.get(), buf, sizeof buf);
    if (!n && platform::wouldBlock(n.error())) {
      (void)platform::waitSocket(fd.get(), platform::kWaitRead, 100);
      continue;
    }
    if (!n || *n == 0) return got;
    got.append(buf, *n);
  }
}

struct Pair {
  Pair() {
    auto fds = platform::streamPair();
    if (!fds) throw std::runtime_error("stream pair");
    mine = std::move(fds->first);
    theirs = std::move(fds->second);
  }
  Fd mine, theirs;
};

constexpr auto kLimit = std::chrono::seconds(20);
// More than any pipe or socket buffer holds, so that both sides wait on each other; and a body short enough
// to go through a buffer of our own, in more than one piece of it.
constexpr size_t kBodies[] = {5 * 1024 * 1024 + 7, 40 * 1024 + 3};

TEST(MoveBytes, ExactlyTheBodyArrivesAndWhatFollowsStays) {
  struct Case {
    const char* name;
    long extra;  // bytes the source sends past the body; -1 for half the body
    bool ok;     // the move succeeds
  } cases[] = {
      {"the body and the next answer's first bytes", 10, true},
      {"the body alone", 0, true},
      {"the source ends half-way", -1, false},
  };
  for (size_t kBody : kBodies) {
    for (const auto& c : cases) {
      Pair in, out;
      Conn from(std::move(in.mine)), to(std::move(out.mine));
      const size_t sent = c.extra < 0 ? kBody / 2 : kBody + static_cast<size_t>(c.extra);
      std::thread writer([&] { writePattern(in.theirs, 0, sent, true); });
      auto received = std::async(std::launch::async, [&] { return readAll(out.theirs); });
      Status s = moveBytes(from, to, kBody, Context());
      to.shutdown();
      ASSERT_EQ(received.wait_for(kLimit), std::future_status::ready) << c.name << " (" << kBody << " bytes)";
      std::string got = received.get();
      writer.join();
      EXPECT_EQ(static_cast<bool>(s), c.ok) << c.name << " (" << kBody << " bytes)";
      if (!c.ok) {
        EXPECT_TRUE(s.error().is("unexpected EOF")) << c.name << " (" << kBody << " bytes)"
                                                    << ": " << s.error().text();
        EXPECT_TRUE(sendersFault(s.error())) << c.name << " (" << kBody << " bytes)"
                                             << ": " << s.error().text();
        continue;
      }
      ASSERT_EQ(got.size(), kBody) << c.name << " (" << kBody << " bytes)";
      size_t wrong = 0;
      for (size_t i = 0; i < got.size(); ++i) wrong += got[i] != at(i);
      EXPECT_EQ(wrong, 0u) << c.name << " (" << kBody << " bytes)";
      // What came after the body is left for the next reader of the source.
      char rest[32];
      auto n = from.readSome(rest, Context());
      ASSERT_TRUE(n) << c.name << " (" << kBody << " bytes)";
      EXPECT_EQ(*n, sent - kBody) << c.name << " (" << kBody << " bytes)";
      if (*n > 0) {
        EXPECT_EQ(rest[0], at(kBody)) << c.name << " (" << kBody << " bytes)";
      }
    }
  }
}

TEST(MoveBytes, CancellationOrAStallEndsAStalledMove) {
  struct Case {
    const char* name;
    bool cancel;
    std::string_view error;
    bool sendersFault;
  } cases[] = {{"cancelled", true, kCanceled, false},
               {"the source pauses past the stall limit", false, kIoTimeout, true}};
  for (size_t kBody : kBodies) {
    for (const auto& c : cases) {
      Pair in, out;
      Conn from(std::move(in.mine)), to(std::move(out.mine));
      Context ctx = Context().withCancel();
      std::optional<std::chrono::milliseconds> stall;
      if (!c.cancel) stall = std::chrono::milliseconds(50);
      auto moved = std::async(std::launch::async, [&] { return moveBytes(from, to, kBody, ctx, stall); });
      writePattern(in.theirs, 0, 1000, false);  // then nothing more
      if (c.cancel) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ctx.cancel();
      }
      ASSERT_EQ(moved.wait_for(kLimit), std::future_status::ready) << c.name << " (" << kBody << " bytes)";
      Status s = moved.get();
      ASSERT_FALSE(s) << c.name << " (" << kBody << " bytes)";
      EXPECT_TRUE(s.error().is(c.error)) << c.name << " (" << kBody << " bytes)"
                                         << ": " << s.error().text();
      EXPECT_EQ(sendersFault(s.error()), c.sendersFault) << c.name << " (" << kBody << " bytes)"
                                                         << ": " << s.error().text();
    }
  }
}

// A body already written whole from the buffer, to a window that hung up once it had it: the move is done and
// the source connection may carry the next exchange.
TEST(MoveBytes, NothingLeftToMoveIsDoneWhateverTheCancellation) {
  Pair in, out;
  Conn from(std::move(in.mine)), to(std::move(out.mine));
  Context ctx = Context().withCancel();
  ctx.cancel();
  Status s = moveBytes(from, to, 0, ctx);
  EXPECT_TRUE(s) << s.error().text();
}

}  // namespace
}  // namespace lumaq::http
