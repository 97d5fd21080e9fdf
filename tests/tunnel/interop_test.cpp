// Our Tunnel against an independent WireGuard: a wireguard-go node whose TUN
// device lives in a network namespace made by the test, with an HTTP node on
// port 80 of its inner address. Needs root; skips otherwise.
#include <sodium.h>

#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/random.h"
#include "interop/http_fd.h"
#include "interop/wg_node.h"
#include "tunnel/keys.h"
#include "tunnel/tunnel.h"

namespace lumaq::tunnel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kBulk = 64ull << 20;
constexpr int kIoLimitSeconds = 60;
const InnerAddr kNodeAddr = *InnerAddr::parse("10.89.0.1");
const InnerAddr kOurAddr = *InnerAddr::parse("10.89.0.2");

// Compares what arrives with the node's deterministic body.
class BodyCheck {
 public:
  void operator()(std::span<const uint8_t> data) {
    for (uint8_t b : data) {
      if (!mismatch_ && b != interop::BulkBody::byteAt(at_)) mismatch_ = at_;
      ++at_;
    }
  }
  std::optional<uint64_t> mismatch() const { return mismatch_; }

 private:
  uint64_t at_ = 0;
  std::optional<uint64_t> mismatch_;
};

class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = interop::whyNotRunnable(); !why.empty()) GTEST_SKIP() << "interop with wireguard-go " << why;
    ASSERT_GE(sodium_init(), 0);
    auto n = KeyPair(), o = KeyPair();
    ASSERT_TRUE(n && o);
    nodeKeys_ = *n;
    ourKeys_ = *o;
    ns_.emplace();
    ASSERT_TRUE(ns_->made()) << ns_->made().error().text();
    nodePort_ = interop::freeUdpPort();
    ourPort_ = interop::freeUdpPort();
    auto http = ns_->http();
    ASSERT_TRUE(http) << http.error().text();
  }

  // The node, knowing our key and address; with our endpoint and a keepalive
  // it starts the handshake itself.
  void startNode(int keepalive = 0) {
    auto s = ns_->node(nodeIf_, "10.89.0.1/16", nodeKeys_.privateKey, nodePort_);
    ASSERT_TRUE(s) << s.error().text();
    s = ns_->peer(nodeIf_, ourKeys_.publicKey, "10.89.0.2/32",
                  keepalive > 0 ? fmt::format("127.0.0.1:{}", ourPort_) : "", keepalive);
    ASSERT_TRUE(s) << s.error().text();
  }

  // Our tunnel with the node as its peer, with or without the node's endpoint.
  void startTunnel(bool withEndpoint = true) {
    auto t = Tunnel::Start(ourKeys_.privateKey, kOurAddr, ourPort_);
    ASSERT_TRUE(t) << t.error().text();
    tn_ = std::move(*t);
    auto s = tn_->SetPeers(
        {{nodeKeys_.publicKey, kNodeAddr, withEndpoint ? fmt::format("127.0.0.1:{}", nodePort_) : "", 0}});
    ASSERT_TRUE(s) << s.error().text();
  }

  Result<Fd> dial(std::chrono::seconds limit = 5s) {
    auto c = tn_->DialContext(Context().withTimeout(limit), "tcp", "10.89.0.1:80");
    if (c) interop::limitIo(c->get(), kIoLimitSeconds);
    return c;
  }

  // GET path through the tunnel; the body goes to the sink.
  Result<interop::Answer> get(std::string_view path, const interop::BodySink& sink,
                              std::chrono::seconds dialLimit = 5s) {
    auto c = dial(dialLimit);
    if (!c) return std::unexpected(c.error());
    if (auto s = interop::writeAll(c->get(), fmt::format("GET {} HTTP/1.1\r\nHost: node\r\n\r\n", path)); !s) {
      return std::unexpected(s.error());
    }
    return interop::readAnswer(c->get(), sink);
  }

  Result<std::string> page(std::chrono::seconds dialLimit = 5s) {
    std::string body;
    auto a = get(
        "/", [&](std::span<const uint8_t> d) { body.append(d.begin(), d.end()); }, dialLimit);
    if (!a) return std::unexpected(a.error());
    return body;
  }

  // Asks for the page until it comes, within a bound; how long that took.
  Result<Clock::duration> pageWithin(Clock::duration bound) {
    const auto start = Clock::now();
    Error last("never tried");
    while (Clock::now() - start < bound) {
      auto p = page(3s);
      if (p && *p == "hello from the node\n") return Clock::now() - start;
      last = p ? Error("unexpected page " + *p) : p.error();
      std::this_thread::sleep_for(500ms);
    }
    return std::unexpected(wrap("no page", last));
  }

  void TearDown() override {
    if (tn_) tn_->Close();
    tn_.reset();
    ns_.reset();
  }

  KeyPairText nodeKeys_, ourKeys_;
  std::optional<interop::NodeNamespace> ns_;
  std::string nodeIf_ = interop::uniqueName("lqt");
  int nodePort_ = 0;
  int ourPort_ = 0;
  std::unique_ptr<Tunnel> tn_;
};

TEST_F(InteropTest, HandshakesAndCarriesAPageAndBulkDataBothWays) {
  startNode();
  startTunnel();
  auto p = pageWithin(20s);
  ASSERT_TRUE(p) << p.error().text();
  auto handshake = ns_->latestHandshake(nodeIf_, ourKeys_.publicKey);
  ASSERT_TRUE(handshake) << handshake.error().text();
  EXPECT_GT(*handshake, 0);

  BodyCheck check;
  auto down = get(fmt::format("/bulk?bytes={}", kBulk), std::ref(check));
  ASSERT_TRUE(down) << down.error().text();
  EXPECT_EQ(down->status, 200);
  EXPECT_EQ(down->length, kBulk);
  EXPECT_FALSE(check.mismatch()) << "first wrong byte at " << check.mismatch().value_or(0);

  auto c = dial();
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(interop::writeAll(
      c->get(), fmt::format("POST /upload HTTP/1.1\r\nHost: node\r\nContent-Length: {}\r\n\r\n", kBulk)));
  crypto_hash_sha256_state sha;
  crypto_hash_sha256_init(&sha);
  std::vector<uint8_t> piece(interop::BulkBody::kChunk);
  for (uint64_t at = 0; at < kBulk; at += piece.size()) {
    interop::BulkBody::fill(at, piece);
    crypto_hash_sha256_update(&sha, piece.data(), piece.size());
    auto s = interop::writeAll(c->get(), piece);
    ASSERT_TRUE(s) << "at " << at << ": " << s.error().text();
  }
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&sha, digest);
  std::string answer;
  auto up = interop::readAnswer(c->get(), [&](std::span<const uint8_t> d) { answer.append(d.begin(), d.end()); });
  ASSERT_TRUE(up) << up.error().text();
  EXPECT_EQ(answer, fmt::format("{} {}\n", kBulk, hexOf(digest)));

  tn_->Close();
  EXPECT_FALSE(tn_->DialContext(Context().withTimeout(2s), "tcp", "10.89.0.1:80"));
}

// A restarted node has forgotten the session; our side notices that nothing
// comes back and handshakes again by itself, within a few rekey timeouts.
TEST_F(InteropTest, TrafficResumesAfterTheNodeRestartsWithTheSameKey) {
  startNode();
  startTunnel();
  auto first = pageWithin(20s);
  ASSERT_TRUE(first) << first.error().text();
  const auto before = ns_->latestHandshake(nodeIf_, ourKeys_.publicKey);
  ASSERT_TRUE(before);

  ASSERT_TRUE(ns_->stop(nodeIf_));
  startNode();
  auto fresh = ns_->latestHandshake(nodeIf_, ourKeys_.publicKey);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, 0) << "the restarted node should start without a session";

  auto again = pageWithin(90s);
  ASSERT_TRUE(again) << again.error().text();
  std::printf("traffic resumed %.1f s after the restart\n", std::chrono::duration<double>(*again).count());
  auto after = ns_->latestHandshake(nodeIf_, ourKeys_.publicKey);
  ASSERT_TRUE(after);
  EXPECT_GT(*after, 0);
}

// Our peer has no endpoint, so only the node can start the handshake; we
// answer it and reach the node over the endpoint it came from.
TEST_F(InteropTest, AnswersAHandshakeThatTheNodeStarts) {
  startTunnel(false);
  startNode(1);
  long handshake = 0;
  for (const auto start = Clock::now(); handshake == 0 && Clock::now() - start < 30s;) {
    std::this_thread::sleep_for(200ms);
    auto h = ns_->latestHandshake(nodeIf_, ourKeys_.publicKey);
    ASSERT_TRUE(h) << h.error().text();
    handshake = *h;
  }
  ASSERT_GT(handshake, 0) << "no handshake came about";
  auto p = pageWithin(20s);
  ASSERT_TRUE(p) << p.error().text();
}

}  // namespace
}  // namespace lumaq::tunnel
