// Faults of the panel's nodes and of the outer network against an enrolled App with the real tunnel: each
// must heal by itself, the App and its tunnel staying as they are, within the bounds WireGuard's own timers
// set. The time each took is printed. Needs root (the mock panel, nftables); skips otherwise.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>

#include "customerapp/enrolled_suite.h"
#include "wireguard/constants.h"

namespace lumaq::testing {
namespace {

using namespace std::chrono_literals;
using customerapp::AppTest;
using SteadyClock = std::chrono::steady_clock;

// After a fault ends: a session the node no longer has is given up KEEPALIVE + REKEY_TIMEOUT after the first
// packet that went unanswered, an initiation under way is retried within REKEY_TIMEOUT and its jitter, and a
// dial attempt and a pass of the health loop come on top.
constexpr auto kRecoveryBound = wg::kNewHandshakeAfterSilence + wg::kRekeyTimeout + wg::kRekeyTimeoutJitterMax + 10s;
// Longer than every handshake attempt of a session together: the tunnel has given up and must start over.
constexpr auto kBeyondHandshakeAttempts = wg::kRekeyAttemptTime + 15s;
// Longer than a session may be used: whatever session there was is dead when the path opens again.
constexpr auto kBeyondTheSessionsLife = wg::kRejectAfterTime + 15s;
constexpr auto kShortOutage = 10s;
constexpr auto kRequestLimit = 15s;
constexpr auto kPollPause = 250ms;
constexpr size_t kDownloadSize = size_t{1} << 30;
constexpr size_t kKillAfter = size_t{1} << 20;
constexpr const char* kNft = "/usr/sbin/nft";

double secondsSince(SteadyClock::time_point t) { return std::chrono::duration<double>(SteadyClock::now() - t).count(); }

class Faults : public EnrolledSuite {
 protected:
  void SetUp() override {
    EnrolledSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(servedWithin(kRecoveryBound)) << "the panel does not answer before the fault";
  }
  void TearDown() override {
    if (panel) {
      for (int i = 0; i < 2; ++i) {
        (void)panel->unblockNode(i);
        (void)panel->startNode(i);
      }
    }
    if (HasFailure()) std::fprintf(stderr, "--- log of the test ---\n%s", log.text().c_str());
  }

  // The inner address of the node that answered /t/echo through the proxy, or nothing.
  static std::optional<std::string> echoNode() {
    http::OutRequest req;
    req.url = "/t/echo";
    auto r = h->window().send(std::move(req), true, Context().withTimeout(kRequestLimit));
    if (!r || r->status() != 200) return std::nullopt;
    auto body = readAll(*r);
    if (!body) return std::nullopt;
    boost::system::error_code ec;
    auto v = boost::json::parse(*body, ec);
    if (ec || !v.is_object() || !v.as_object().contains("node")) return std::nullopt;
    return std::string(v.as_object().at("node").as_string());
  }
  // Seconds until the check holds, polling as a window would; nothing when the bound passed first.
  static std::optional<double> secondsUntil(const std::function<bool()>& ok, SteadyClock::duration bound) {
    const auto start = SteadyClock::now();
    while (SteadyClock::now() - start < bound) {
      if (ok()) return secondsSince(start);
      std::this_thread::sleep_for(kPollPause);
    }
    return std::nullopt;
  }
  static std::optional<double> servedWithin(SteadyClock::duration bound) {
    return secondsUntil([] { return echoNode().has_value(); }, bound);
  }
  // Keeps asking, as an open window does, for the length of an outage; true when nothing was answered.
  static bool nothingAnsweredFor(SteadyClock::duration outage) {
    const auto start = SteadyClock::now();
    bool answered = false;
    while (SteadyClock::now() - start < outage) {
      answered = echoNode().has_value() || answered;
      std::this_thread::sleep_for(1s);
    }
    return !answered;
  }
  static void report(const char* fault, const char* what, std::optional<double> seconds) {
    if (seconds) std::printf("fault \"%s\": %s after %.1f s\n", fault, what, *seconds);
    std::fflush(stdout);
  }

  void bothNodesDownThenBack(SteadyClock::duration outage) {
    ASSERT_TRUE(panel->stopNode(0));
    ASSERT_TRUE(panel->stopNode(1));
    EXPECT_TRUE(nothingAnsweredFor(outage));
    ASSERT_TRUE(panel->startNode(0));
    ASSERT_TRUE(panel->startNode(1));
    auto back = servedWithin(kRecoveryBound);
    report("both nodes down, then back", "served again", back);
    EXPECT_TRUE(back) << "no answer within " << std::chrono::duration<double>(kRecoveryBound).count() << " s";
  }

  void outerUdpBlocked(SteadyClock::duration outage) {
    if (::access(kNft, X_OK) != 0) GTEST_SKIP() << "blocking the nodes' UDP needs nftables (" << kNft << ")";
    ASSERT_TRUE(panel->blockNode(0));
    ASSERT_TRUE(panel->blockNode(1));
    EXPECT_TRUE(nothingAnsweredFor(outage));
    ASSERT_TRUE(panel->unblockNode(0));
    ASSERT_TRUE(panel->unblockNode(1));
    auto back = servedWithin(kRecoveryBound);
    report("outer UDP blocked", "served again", back);
    EXPECT_TRUE(back) << "no answer within " << std::chrono::duration<double>(kRecoveryBound).count() << " s";
  }

  LogCapture log;
};

// The download breaks with an error (never ends as if complete), the other node serves at once, and the
// restarted node, which has lost every session, serves again once a handshake has renewed ours.
TEST_F(Faults, NodeKilledMidDownloadAndRestarted) {
  const std::string node0 = panel->nodes()[0].IP.str();
  AppTest::resetChoice(h->app());
  ASSERT_EQ(echoNode().value_or("none"), node0);

  std::atomic<size_t> got{0};
  std::optional<std::string> broken;  // how the download ended, when it ended badly
  std::atomic<bool> ended{false};
  std::jthread download([&] {
    auto r = h->window().get("/t/large?n=" + std::to_string(kDownloadSize));
    if (!r) {
      broken = r.error().text();
    } else if (r->status() != 200) {
      broken = "status " + std::to_string(r->status());
    } else {
      std::vector<char> buf(64 * 1024);
      for (;;) {
        auto n = r->read(buf);
        if (!n) {
          broken = n.error().text();
          break;
        }
        if (*n == 0) break;
        got += *n;
      }
    }
    ended = true;
  });
  ASSERT_TRUE(eventually([&] { return got >= kKillAfter || ended; }));
  ASSERT_FALSE(ended) << "the download ended before the node was killed";
  ASSERT_TRUE(panel->stopNode(0));
  const auto killed = SteadyClock::now();
  download.join();
  EXPECT_TRUE(broken.has_value() || got == kDownloadSize)
      << "the download ended cleanly after " << got << " of " << kDownloadSize << " bytes";
  report("node killed mid-download", "the download broke", secondsSince(killed));

  auto other = servedWithin(kRecoveryBound);
  report("node killed mid-download", "the other node served", other ? std::optional(secondsSince(killed)) : other);
  EXPECT_TRUE(other);

  ASSERT_TRUE(panel->startNode(0));
  auto restarted = secondsUntil(
      [&] {
        AppTest::resetChoice(h->app());
        return echoNode() == node0;
      },
      kRecoveryBound);
  report("node killed mid-download", "the restarted node served again", restarted);
  EXPECT_TRUE(restarted) << "node 0 did not serve within " << std::chrono::duration<double>(kRecoveryBound).count()
                         << " s of its restart";
}

// The panel resets a connection right after part of a close-delimited answer: the window must see a broken
// answer every time, never one that ends as if it were whole.
TEST_F(Faults, PanelResetsAfterPartOfTheAnswer) {
  constexpr int kRounds = 50;
  int broken = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto r = h->window().send(http::OutRequest{.url = "/t/reset?n=1000"}, true, Context().withTimeout(kRequestLimit));
    if (!r || r->status() != 200) {
      ++broken;
      continue;
    }
    auto body = readAll(*r);
    EXPECT_FALSE(body) << "round " << i << ": a whole-looking answer of " << body->size() << " bytes";
    broken += !body;
  }
  EXPECT_EQ(broken, kRounds);
}

TEST_F(Faults, BothNodesDownThenBack) { bothNodesDownThenBack(kShortOutage); }
TEST_F(Faults, OuterUdpBlockedForAWhile) { outerUdpBlocked(kShortOutage); }
TEST_F(Faults, LongBothNodesDownBeyondTheHandshakeAttempts) { bothNodesDownThenBack(kBeyondHandshakeAttempts); }
TEST_F(Faults, LongOuterUdpBlockedBeyondTheSessionsLife) { outerUdpBlocked(kBeyondTheSessionsLife); }

}  // namespace
}  // namespace lumaq::testing
