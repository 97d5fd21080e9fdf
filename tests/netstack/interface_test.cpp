#include "netstack/netstack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "netstack/growing_window.h"
#include "netstack/listener.h"
#include "netstack/sack.h"
#include "netstack/reset_peer.h"
#include "netstack/socket_io.h"
#include "netstack/window_scale.h"
#include "platform/socket.h"
#include "tcp_segment.h"
#include "lwip/priv/tcp_priv.h"

namespace lumaq::netstack {
namespace {

using namespace std::chrono_literals;
using test::bytesOf;
using test::pattern;
using test::readToEof;
using test::readUpTo;
using test::waitReadable;
using test::writeAll;

constexpr int kMtu = 1420;
constexpr uint16_t kPort = 80;
constexpr auto kAcceptBound = 30s;

// A thread joined when it goes out of scope (std::jthread trips a false warning of g++ 12 with sanitizers).
class Task {
 public:
  Task() = default;
  template <class F>
  requires(!std::same_as<std::decay_t<F>, Task>) explicit Task(F f) : t_(std::move(f)) {}
  Task(Task&&) = default;
  Task& operator=(Task&& o) {
    join();
    t_ = std::move(o.t_);
    return *this;
  }
  ~Task() { join(); }
  void join() {
    if (t_.joinable()) t_.join();
  }

 private:
  std::thread t_;
};

InnerAddr addr(const char* text) { return *InnerAddr::parse(text); }

uint32_t word32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The blocks of a TCP header's SACK option, none when it has none.
std::vector<std::pair<uint32_t, uint32_t>> sackBlocks(const uint8_t* tcp, size_t header) {
  constexpr uint8_t kEnd = 0, kNop = 1, kSack = 5;
  std::vector<std::pair<uint32_t, uint32_t>> blocks;
  for (size_t at = 20; at < header && tcp[at] != kEnd;) {
    if (tcp[at] == kNop) {
      ++at;
      continue;
    }
    const size_t length = at + 1 < header ? tcp[at + 1] : 0;
    if (length < 2 || at + length > header) break;
    if (tcp[at] == kSack) {
      for (size_t b = at + 2; b + 8 <= at + length; b += 8) blocks.emplace_back(word32(tcp + b), word32(tcp + b + 4));
    }
    at += length;
  }
  return blocks;
}

const InnerAddr kA = addr("10.77.0.1");
const InnerAddr kB = addr("10.77.0.2");
const InnerAddr kNobody = addr("10.77.0.99");  // no interface has it: packets to it vanish

// Carries packets between two interfaces the way a tunnel's receiver does: from its own thread, in bursts,
// each burst followed by the empty packet that ends it, so the interfaces hold received bytes back until then.
// Each packet may be held for `delay` first, as a far node's path would.
class BurstWire {
 public:
  static constexpr size_t kBurst = 64;  // packets at most, like the device's batch of datagrams

  // `delivered` sees each packet as it reaches its interface.
  using Delivered = std::function<void(Interface* to, std::span<const uint8_t> packet)>;
  explicit BurstWire(std::chrono::milliseconds delay = {}, Delivered delivered = {})
      : delay_(delay), delivered_(std::move(delivered)), thread_([this] { run(); }) {}
  ~BurstWire() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void carry(Interface* to, std::span<const uint8_t> packet) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back({to, std::vector<uint8_t>(packet.begin(), packet.end()), Clock::now() + delay_});
    }
    cv_.notify_all();
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Packet {
    Interface* to;
    std::vector<uint8_t> bytes;
    Clock::time_point due;
  };
  void run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) break;
      if (Clock::now() < queue_.front().due) {
        cv_.wait_until(lock, queue_.front().due, [this] { return stop_; });
        continue;
      }
      std::vector<Packet> burst;
      while (!queue_.empty() && burst.size() < kBurst && queue_.front().due <= Clock::now()) {
        burst.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      lock.unlock();
      for (const Packet& p : burst) {
        if (delivered_) delivered_(p.to, p.bytes);
        p.to->input(p.bytes);
      }
      for (const Packet& p : burst) p.to->input({});  // more than once per interface ends nothing more
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Packet> queue_;
  bool stop_ = false;
  const std::chrono::milliseconds delay_;
  const Delivered delivered_;
  std::thread thread_;
};

// Two interfaces wired back to back (A's packets are B's input and the other way round) and a listener on B.
// The wire hands a packet over within the sender's output, or, for a fixture with bursts, through a BurstWire.
class NetstackPair : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bursts()) {
      wire_ = std::make_unique<BurstWire>(delay(), [this](Interface* to, std::span<const uint8_t> packet) {
        if (delivered_) delivered_(to == toA_.load(), packet);
      });
    }
    a_ = make(kA, toB_, aToB_);
    b_ = make(kB, toA_, bToA_);
    toB_ = b_.get();
    toA_ = a_.get();
    auto l = Listener::open(kB, kPort);
    ASSERT_TRUE(l) << l.error().text();
    listener_ = std::move(*l);
  }

  void TearDown() override {
    listener_.reset();
    a_->close();
    b_->close();
    wire_.reset();
  }

  virtual bool bursts() const { return false; }
  virtual std::chrono::milliseconds delay() const { return {}; }

  // Moves `size` bytes each way at once through one connection; each side gets exactly what the other sent.
  void movesBothWaysIntact(size_t size) {
    const auto up = pattern(size, 1);
    const auto down = pattern(size, 2);
    std::vector<uint8_t> gotUp;
    auto start = std::chrono::steady_clock::now();
    Task server([&] {
      Fd s = accept();
      Task writer([&] { EXPECT_TRUE(writeAll(s.get(), down)); });
      gotUp = readUpTo(s.get(), size);
    });
    Fd c = dial();
    Task writer([&] { EXPECT_TRUE(writeAll(c.get(), up)); });
    auto gotDown = readUpTo(c.get(), size);
    writer.join();
    server.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(gotDown == down) << "received " << gotDown.size() << " of " << size;
    EXPECT_TRUE(gotUp == up) << "received " << gotUp.size() << " of " << size;
    EXPECT_LE(largest_.load(), size_t(kMtu));
    EXPECT_GT(largest_.load(), size_t(kMtu) - 100);  // full-sized segments: the MSS follows the MTU
    std::cout << 2 * size / (1 << 20) / seconds << " MiB/s (both directions together)\n";
  }

  // Sends `data` from A to B through one connection; B gets exactly that. Returns the time the dial took.
  std::chrono::steady_clock::duration uploadsIntact(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> got;
    Task server([&] {
      Fd s = accept();
      got = readUpTo(s.get(), data.size());
    });
    const auto dialedAt = std::chrono::steady_clock::now();
    Fd c = dial();
    const auto dialTook = std::chrono::steady_clock::now() - dialedAt;
    EXPECT_TRUE(writeAll(c.get(), data));
    server.join();
    EXPECT_TRUE(got == data) << "received " << got.size() << " of " << data.size();
    return dialTook;
  }

  std::unique_ptr<Interface> make(const InnerAddr& own, std::atomic<Interface*>& peer, std::atomic<int>& count) {
    auto i = Interface::create(own, kMtu, [this, &peer, &count](std::span<const uint8_t> packet) {
      ++count;
      size_t seen = largest_.load();
      while (packet.size() > seen && !largest_.compare_exchange_weak(seen, packet.size())) {
      }
      Interface* p = peer.load();
      std::vector<uint8_t> changed;
      if (p != nullptr && tamper_) {
        changed.assign(packet.begin(), packet.end());
        if (!tamper_(&peer == &toA_, changed)) return;
        packet = changed;
      }
      if (p != nullptr && wire_) {
        wire_->carry(p, packet);
      } else if (p != nullptr) {
        p->input(packet);
      }
    });
    EXPECT_TRUE(i) << i.error().text();
    return i ? std::move(*i) : nullptr;
  }

  Fd dial() {
    auto fd = a_->dial(Context().withTimeout(kAcceptBound), kB, kPort);
    EXPECT_TRUE(fd) << fd.error().text();
    return fd ? std::move(*fd) : Fd();
  }

  Fd accept() {
    auto fd = listener_->accept(Context().withTimeout(kAcceptBound));
    EXPECT_TRUE(fd) << fd.error().text();
    return fd ? std::move(*fd) : Fd();
  }

  // Echoes everything until EOF, then closes.
  Task echoOne() {
    return Task([this] {
      Fd s = accept();
      (void)platform::setNonBlocking(s.get());
      std::vector<uint8_t> buf(64 * 1024);
      for (;;) {
        std::vector<uint8_t> got = readUpTo(s.get(), 1);
        if (got.empty()) break;
        auto more = platform::receive(s.get(), buf.data(), buf.size());
        if (more && *more > 0) got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*more));
        if (!writeAll(s.get(), got)) break;
      }
    });
  }

  // The most that A's connection had sent and B had not yet acknowledged, as the wire saw it.
  // Shared with the wire, which still carries the interfaces' last segments when the test's scope has ended.
  struct InFlight {
    std::mutex mu;
    uint32_t sentTo = 0, ackedTo = 0;
    size_t most = 0;
    bool started = false;
  };
  std::shared_ptr<InFlight> trackFlight() {
    auto flight = std::make_shared<InFlight>();
    tamper_ = [flight](bool toA, std::vector<uint8_t>& p) {
      const uint8_t* tcp = p.data() + kIpHeader;
      const size_t header = size_t(tcp[12] >> 4) * 4;
      std::lock_guard lock(flight->mu);
      auto& f = *flight;
      if (toA) {
        if ((tcp[13] & test::kAck) != 0) f.ackedTo = word32(tcp + 8);
      } else if (p.size() > kIpHeader + header) {
        const uint32_t end = word32(tcp + 4) + uint32_t(p.size() - kIpHeader - header);
        if (!f.started || end - f.sentTo < (1u << 31)) f.sentTo = end;
        f.started = true;
      }
      if (f.started && f.ackedTo != 0 && f.sentTo - f.ackedTo < (1u << 31))
        f.most = std::max<size_t>(f.most, f.sentTo - f.ackedTo);
      return true;
    };
    return flight;
  }

  // Set before the first dial, it sees each packet on its way (towards A or not), may change it, and drops it
  // by answering false; interface output is serialised, so it needs no lock of its own.
  std::function<bool(bool toA, std::vector<uint8_t>& packet)> tamper_;
  // Set likewise, it sees each packet as a wire with bursts hands it over, from the wire's thread.
  std::function<void(bool toA, std::span<const uint8_t> packet)> delivered_;
  std::atomic<Interface*> toA_{nullptr};
  std::atomic<Interface*> toB_{nullptr};
  std::atomic<int> aToB_{0};
  std::atomic<int> bToA_{0};
  std::atomic<size_t> largest_{0};   // the largest packet either interface sent
  std::unique_ptr<BurstWire> wire_;  // declared before the interfaces, so it outlives their output
  std::unique_ptr<Interface> a_;
  std::unique_ptr<Interface> b_;
  std::unique_ptr<Listener> listener_;
};

TEST_F(NetstackPair, EchoesThroughTheWire) {
  auto server = echoOne();
  Fd c = dial();
  auto msg = bytesOf("hello through the tunnel");
  ASSERT_TRUE(writeAll(c.get(), msg));
  EXPECT_EQ(readUpTo(c.get(), msg.size()), msg);
  platform::shutdownSocket(c.get(), platform::Shut::Write);
  EXPECT_TRUE(readToEof(c.get()).empty());
  // Both directions went through the interfaces' output, not around them inside the stack.
  EXPECT_GT(aToB_.load(), 0);
  EXPECT_GT(bToA_.load(), 0);
}

// The bulk and back-pressure cases run on both wires: with bursts, received bytes wait for the burst's end
// before they reach the socket and the window.
class NetstackWire : public NetstackPair, public ::testing::WithParamInterface<bool> {
 protected:
  bool bursts() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Wires, NetstackWire, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "InBursts" : "Direct"; });

TEST_P(NetstackWire, MovesMebibytesBothWaysIntact) { movesBothWaysIntact(4 << 20); }

// Full segments that no push ends gather at the receiver before they reach its socket. Less than a gathering's
// worth, with the sender waiting for an answer, must still arrive: the relay thread's tick sends them on.
TEST_P(NetstackWire, FullSegmentsWithoutPushStillArrive) {
  constexpr uint8_t kPush = 0x08;
  tamper_ = [](bool toA, std::vector<uint8_t>& p) {
    uint8_t* tcp = p.data() + kIpHeader;
    const size_t header = size_t(tcp[12] >> 4) * 4;
    if (toA && p.size() > kIpHeader + header && (tcp[13] & kPush) != 0) {
      tcp[13] &= static_cast<uint8_t>(~kPush);
      test::seal(p);
    }
    return true;
  };
  constexpr size_t kMss = kMtu - 40;
  const auto data = pattern(20 * kMss, 5);
  const auto answer = bytesOf("got it");
  Task server([&] {
    Fd s = accept();
    EXPECT_TRUE(writeAll(s.get(), data));
    EXPECT_EQ(readUpTo(s.get(), answer.size()), answer);
  });
  Fd c = dial();
  EXPECT_TRUE(readUpTo(c.get(), data.size()) == data);
  EXPECT_TRUE(writeAll(c.get(), answer));
  server.join();
}

// A far node: the wire holds each packet, so the dial's handshake round trip turns on the sender's pacing (its
// relay thread's ticks bring it back) and the growth of its budget and window. Nothing may stall or go astray.
class NetstackFar : public NetstackPair {
 protected:
  bool bursts() const override { return true; }
  std::chrono::milliseconds delay() const override { return std::chrono::milliseconds(5); }
};

TEST_F(NetstackFar, MovesMebibytesBothWaysIntact) { movesBothWaysIntact(2 << 20); }

// A connection's first round trip carries ten segments (RFC 6928), not lwIP's three: what A sends before B's first
// ACK of data can have reached it.
TEST_F(NetstackFar, TheFirstRoundTripCarriesTenSegments) {
  using Steady = std::chrono::steady_clock;
  struct Seen {
    std::mutex mu;
    std::optional<uint32_t> firstByte;
    std::optional<Steady::time_point> ackReachesA;
    size_t before = 0;  // bytes A sent before that
  };
  auto seen = std::make_shared<Seen>();
  tamper_ = [seen, wire = delay()](bool toA, std::vector<uint8_t>& p) {
    const uint8_t* tcp = p.data() + kIpHeader;
    const size_t header = size_t(tcp[12] >> 4) * 4, payload = p.size() - kIpHeader - header;
    std::lock_guard lock(seen->mu);
    Seen& s = *seen;
    if (!toA && payload > 0) {
      if (!s.firstByte) s.firstByte = word32(tcp + 4);
      if (!s.ackReachesA || Steady::now() < *s.ackReachesA) s.before += payload;
    } else if (toA && s.firstByte && !s.ackReachesA && int32_t(word32(tcp + 8) - *s.firstByte) > 0) {
      s.ackReachesA = Steady::now() + wire;
    }
    return true;
  };
  uploadsIntact(pattern(256 << 10, 13));
  std::lock_guard lock(seen->mu);
  constexpr size_t kMss = kMtu - 40;
  EXPECT_LE(seen->before, 10 * kMss);
  EXPECT_GT(seen->before, 9 * kMss);
}

// Several segments of one window are lost on the way to a peer that reports what it holds past them (the wire
// adds the SACK blocks to the receiver's ACKs). The sender resends each of them, all of them before the first
// resent one's acknowledgement reaches it rather than one a round trip, and never what the peer holds: the
// retransmission timer, which would send everything again from the cumulative ACK, never has to step in. The
// blocks that show the higher holes lost come back with the segments sent a round after them, as the first
// resend does, so the peer may acknowledge that resend before the sender has read them: what counts is when
// the acknowledgement reaches the sender.
struct LossCase {
  const char* name;
  // Each duplicate ACK moves the window's edge a little, as a receiver whose buffer grows does; lwIP then counts
  // none of them as a duplicate, and only the blocks show the loss.
  bool edgeMoves;
  // The first resend of the second lost segment is lost as well; what arrives after it shows that.
  bool resendLost;
  // B's window is capped at this many bytes (0: it is not), which the sender's flight fills: once the resends
  // are out, only what the lowest hole's mending lets out follows them, too little to count as three duplicates.
  uint32_t windowCap = 0;
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class NetstackLosses : public NetstackFar, public ::testing::WithParamInterface<LossCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, NetstackLosses,
                         ::testing::Values(LossCase{"Plain", false, false}, LossCase{"EdgeMoves", true, false},
                                           LossCase{"ResendLost", false, true},
                                           LossCase{"ResendLostWindowFull", false, true, 64 << 10}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(NetstackLosses, EverySegmentTheBlocksShowLostIsResentBeforeTheFirstIsAcked) {
  constexpr size_t kSize = 2 << 20;
  constexpr size_t kDropped[] = {400, 402, 404, 406};  // the data segments lost, counted from 1
  const LossCase c = GetParam();
  using Steady = std::chrono::steady_clock;
  // Shared with the wire, which may still carry the closing segments after the test's end.
  struct Seen {
    std::mutex mu;
    size_t dataSegments = 0;
    std::vector<std::pair<uint32_t, uint32_t>> holes;             // the lost segments' sequence ranges
    std::vector<int> resends;                                     // how often each was sent again
    std::vector<size_t> resentAt;                                 // ... first, as the wire's event count
    std::vector<Steady::time_point> firstResentAt, lastResentAt;  // ... first and last, in time
    std::vector<std::pair<uint32_t, uint32_t>> arrived;           // what B got past the lowest hole
    size_t sentAgain = 0;                                         // segments B already held, sent once more
    size_t events = 0;
    uint32_t lastAck = 0;
    size_t duplicates = 0;               // ACKs in a row with the same cumulative acknowledgement
    std::optional<size_t> firstAckedAt;  // the events before B's first ACK of the lowest hole reached A
  };
  auto seen = std::make_shared<Seen>();
  // What B holds, for the blocks of its ACKs, is what the wire has handed over, as a receiver's own blocks say.
  delivered_ = [seen](bool toA, std::span<const uint8_t> p) {
    const uint8_t* tcp = p.data() + kIpHeader;
    const size_t header = size_t(tcp[12] >> 4) * 4, payload = p.size() - kIpHeader - header;
    const std::pair range(word32(tcp + 4), word32(tcp + 4) + uint32_t(payload));
    std::lock_guard lock(seen->mu);
    Seen& s = *seen;
    if (toA && payload == 0 && !s.holes.empty() && !s.firstAckedAt &&
        int32_t(word32(tcp + 8) - s.holes.front().second) >= 0)
      s.firstAckedAt = s.events;
    if (toA || payload == 0 || s.holes.empty()) return;
    if (std::find(s.arrived.begin(), s.arrived.end(), range) == s.arrived.end()) s.arrived.push_back(range);
  };
  tamper_ = [seen, c, &kDropped](bool toA, std::vector<uint8_t>& p) {
    uint8_t* tcp = p.data() + kIpHeader;
    const size_t header = size_t(tcp[12] >> 4) * 4, payload = p.size() - kIpHeader - header;
    std::lock_guard lock(seen->mu);
    Seen& s = *seen;
    ++s.events;
    const uint32_t seq = word32(tcp + 4), ack = word32(tcp + 8);
    if (!toA && payload > 0) {
      const std::pair range(seq, seq + uint32_t(payload));
      const auto hole = std::find(s.holes.begin(), s.holes.end(), range);
      if (hole != s.holes.end()) {
        const size_t i = size_t(hole - s.holes.begin());
        if (s.resends[i]++ == 0) s.resentAt[i] = s.events, s.firstResentAt[i] = Steady::now();
        s.lastResentAt[i] = Steady::now();
        if (c.resendLost && i == 1 && s.resends[i] == 1) return false;
      } else if (std::find(std::begin(kDropped), std::end(kDropped), ++s.dataSegments) != std::end(kDropped)) {
        s.holes.push_back(range);
        s.resends.push_back(0);
        s.resentAt.push_back(0);
        s.firstResentAt.emplace_back();
        s.lastResentAt.emplace_back();
        return false;
      } else if (std::find(s.arrived.begin(), s.arrived.end(), range) != s.arrived.end()) {
        ++s.sentAgain;
        return true;
      }
      return true;
    }
    if (toA && c.windowCap != 0 && (tcp[13] & test::kSyn) == 0) {
      const auto field = uint16_t(c.windowCap >> kReceiveScale);
      tcp[14] = uint8_t(field >> 8), tcp[15] = uint8_t(field);
      test::seal(p);
    }
    if (!toA || payload > 0 || s.holes.empty()) return true;
    HeldRanges held;
    std::sort(s.arrived.begin(), s.arrived.end(),
              [](const auto& x, const auto& y) { return int32_t(x.first - y.first) < 0; });
    for (const auto& [left, right] : s.arrived)
      if (int32_t(left - ack) > 0) held.add(left, right);
    s.duplicates = ack == s.lastAck ? s.duplicates + 1 : 0;
    s.lastAck = ack;
    if (c.edgeMoves && s.duplicates > 0) {
      // A unit more for each duplicate, at B's scale a few dozen bytes, as data held out of order grows its buffer.
      const auto window = uint16_t((tcp[14] << 8 | tcp[15]) + std::min<size_t>(s.duplicates, 0xff));
      tcp[14] = uint8_t(window >> 8), tcp[15] = uint8_t(window);
      test::seal(p);
    }
    std::vector<uint8_t> withBlocks;
    if (addSackBlocks(p, held.blocks(), withBlocks)) p = std::move(withBlocks);
    return true;
  };
  const auto data = pattern(kSize, 11);
  uploadsIntact(data);
  std::lock_guard lock(seen->mu);
  ASSERT_EQ(seen->holes.size(), std::size(kDropped));
  ASSERT_TRUE(seen->firstAckedAt);
  for (size_t i = 0; i < seen->holes.size(); ++i) {
    EXPECT_EQ(seen->resends[i], c.resendLost && i == 1 ? 2 : 1) << "lost segment " << kDropped[i];
    EXPECT_LE(seen->resentAt[i], *seen->firstAckedAt) << "lost segment " << kDropped[i] << " waited";
  }
  EXPECT_EQ(seen->sentAgain, 0u) << "segments B held were sent again";
  // The retransmission timer counts in ticks of lwIP's coarse timer, a round trip here is some 10 ms: a lost
  // resend is sent again long before a tick.
  if (c.resendLost) {
    EXPECT_LT(seen->lastResentAt[1] - seen->firstResentAt[1], std::chrono::milliseconds(TCP_SLOW_INTERVAL))
        << "the lost resend waited for the retransmission timer";
  }
}

// Farther still: a round trip that a window of lwIP's segment queue as built (TCP_SND_QUEUELEN pbufs, some 180
// segments) would hold to 6 MB/s, and that even a loaded machine fills the budget in quickly enough to grow it.
class NetstackFarther : public NetstackFar {
 protected:
  std::chrono::milliseconds delay() const override { return std::chrono::milliseconds(20); }
};

// The budget grows past what lwIP's segment queue holds.
TEST_F(NetstackFarther, AConnectionsFlightGrowsPastLwipsSegmentQueue) {
  constexpr size_t kSize = 16 << 20;
  auto flight = trackFlight();
  const auto data = pattern(kSize, 12);
  uploadsIntact(data);
  std::lock_guard lock(flight->mu);
  EXPECT_GT(flight->most, size_t(TCP_SND_QUEUELEN) * (kMtu - 40));
  EXPECT_LE(flight->most, size_t(kSendMost));
}

// A far node's socket drops a datagram though no queue on the way built up: its rounds delivered as much as the
// window, and the window the connection had is left to it, where CUBIC alone would keep 0.7 of it and take
// seconds to grow back. The wire caps the peer's window, so the connection's window is that cap before the loss,
// whatever its congestion window: the flight shows what the loss left.
TEST_F(NetstackFarther, ALossWithoutAQueueLeavesTheWindowWhatItDelivered) {
  constexpr size_t kSize = 8 << 20;
  constexpr uint32_t kCap = 192 << 10;  // B's window, at its scale
  constexpr size_t kDropped = 2000;     // the data segment lost, counted from 1: well past slow start
  struct Seen {
    std::mutex mu;
    size_t dataSegments = 0;
    std::optional<uint32_t> hole;    // the lost segment's end
    std::optional<uint32_t> mended;  // where the ACK that acknowledged it came up to
    uint32_t sentTo = 0, ackedTo = 0;
    size_t before = 0, after = 0;  // the most in flight before the loss, and in the rounds once it was mended
  };
  auto seen = std::make_shared<Seen>();
  // In flight as A sees it: sent, and not yet acknowledged by an ACK that reached A.
  const auto weigh = [kCap](Seen& s) {
    if (s.dataSegments == 0 || s.ackedTo == 0 || int32_t(s.sentTo - s.ackedTo) < 0) return;
    const size_t flight = s.sentTo - s.ackedTo;
    if (!s.hole) s.before = std::max(s.before, flight);
    // Three windows' worth of ACKs are some three rounds: CUBIC alone would have grown back by a few segments.
    if (s.mended && s.ackedTo - *s.mended < 3 * kCap) s.after = std::max(s.after, flight);
  };
  tamper_ = [seen, weigh](bool toA, std::vector<uint8_t>& p) {
    uint8_t* tcp = p.data() + kIpHeader;
    const size_t header = size_t(tcp[12] >> 4) * 4, payload = p.size() - kIpHeader - header;
    std::lock_guard lock(seen->mu);
    Seen& s = *seen;
    if (!toA && payload > 0) {
      const uint32_t end = word32(tcp + 4) + uint32_t(payload);
      if (++s.dataSegments == kDropped) {
        s.hole = end;
        return false;
      }
      if (s.dataSegments == 1 || int32_t(end - s.sentTo) > 0) s.sentTo = end;
      weigh(s);
    } else if (toA && (tcp[13] & test::kSyn) == 0) {
      constexpr uint16_t kField = kCap >> kReceiveScale;
      tcp[14] = uint8_t(kField >> 8), tcp[15] = uint8_t(kField);
      test::seal(p);
    }
    return true;
  };
  delivered_ = [seen, weigh](bool toA, std::span<const uint8_t> p) {
    const uint8_t* tcp = p.data() + kIpHeader;
    if (!toA || (tcp[13] & test::kAck) == 0) return;
    std::lock_guard lock(seen->mu);
    Seen& s = *seen;
    s.ackedTo = word32(tcp + 8);
    if (s.hole && !s.mended && int32_t(s.ackedTo - *s.hole) >= 0) s.mended = s.ackedTo;
    weigh(s);
  };
  uploadsIntact(pattern(kSize, 14));
  std::lock_guard lock(seen->mu);
  ASSERT_TRUE(seen->mended);
  EXPECT_GT(seen->before, kCap * 9 / 10) << "the cap held the window before the loss";
  EXPECT_GT(seen->after, seen->before * 17 / 20)
      << "the loss took " << seen->before - seen->after << " of " << seen->before << " bytes from the window";
}

// A near node: a round trip too short to pace. The node's socket holds little more than the budget, so however
// fast a connection's window fills, it must never have more than the budget in flight. The interface counts the
// path as near whatever round trip it times: a coarse timer (Windows rounds waits up to its tick) or a loaded
// machine stretches the wire's millisecond past the pacing threshold.
class NetstackNear : public NetstackPair {
 protected:
  void SetUp() override {
    NetstackPair::SetUp();
    a_->pacePathsFrom(std::chrono::hours(1));
  }
  bool bursts() const override { return true; }
  std::chrono::milliseconds delay() const override { return std::chrono::milliseconds(1); }
};

TEST_F(NetstackNear, AConnectionNeverHasMoreThanTheBudgetInFlight) {
  constexpr size_t kSize = 16 << 20;
  auto flight = trackFlight();
  const auto data = pattern(kSize, 9);
  uploadsIntact(data);
  std::lock_guard lock(flight->mu);
  EXPECT_LE(flight->most, size_t(kSendBudget));
  EXPECT_GT(flight->most, size_t(kSendBudget) / 2);  // the budget, not something else, held it
}

// A receiver acks a burst of segments once, at its end, not every second segment as lwIP would: each ACK
// is a datagram the tunnel seals and sends.
class NetstackBursts : public NetstackPair {
 protected:
  bool bursts() const override { return true; }
};

TEST_F(NetstackBursts, OneAckForABurstOfSegments) {
  constexpr size_t kSize = 4 << 20;
  const auto data = pattern(kSize, 5);
  std::vector<uint8_t> got;
  Fd s;
  Task server([&] { s = accept(); });
  Fd c = dial();
  server.join();
  ASSERT_TRUE(s);
  const int dataBefore = aToB_.load(), acksBefore = bToA_.load();
  Task reader([&] { got = readUpTo(s.get(), kSize); });
  ASSERT_TRUE(writeAll(c.get(), data));
  reader.join();
  EXPECT_TRUE(got == data) << "received " << got.size() << " of " << kSize;
  const int segments = aToB_.load() - dataBefore, acks = bToA_.load() - acksBefore;
  EXPECT_GE(segments, int(kSize / kMtu));
  // lwIP alone sends one for every two; bursts here carry up to BurstWire::kBurst packets.
  EXPECT_LT(acks * 4, segments) << acks << " ACKs for " << segments << " segments";
}

// A receiver that holds segments past a hole reports them to a sender that permits SACK (lwIP's SYN-ACK does
// not, so the wire adds it): each duplicate ACK names the hole's end as the first held byte, and the data
// still arrives whole once the hole is filled.
TEST_F(NetstackPair, AHoleIsReportedWithTheBytesHeldPastIt) {
  constexpr size_t kDroppedSegment = 3;
  struct Ack {
    uint32_t number;
    std::vector<std::pair<uint32_t, uint32_t>> blocks;
  };
  // Shared with the wire, which may still carry the closing segments after the test's end.
  struct Seen {
    std::mutex mu;
    std::optional<std::pair<uint32_t, uint32_t>> hole;  // the dropped segment's sequence range
    std::vector<Ack> acks;                              // A's pure ACKs after the drop
    size_t dataSegments = 0;
  };
  auto seen = std::make_shared<Seen>();
  tamper_ = [seen](bool toA, std::vector<uint8_t>& p) {
    const uint8_t* tcp = p.data() + kIpHeader;
    const size_t header = size_t(tcp[12] >> 4) * 4, payload = p.size() - kIpHeader - header;
    const uint8_t flags = tcp[13];
    std::lock_guard lock(seen->mu);
    if (toA && (flags & (test::kSyn | test::kAck)) == (test::kSyn | test::kAck)) {
      p = test::withOption(std::move(p), {1, 1, 4, 2});
      return true;
    }
    if (toA && payload > 0 && ++seen->dataSegments == kDroppedSegment) {
      seen->hole = {word32(tcp + 4), word32(tcp + 4) + uint32_t(payload)};
      return false;
    }
    if (!toA && payload == 0 && seen->hole) seen->acks.push_back({word32(tcp + 8), sackBlocks(tcp, header)});
    return true;
  };
  const auto data = pattern(64 * 1024, 7);
  Task server([&] {
    Fd s = accept();
    EXPECT_TRUE(writeAll(s.get(), data));
  });
  Fd c = dial();
  EXPECT_TRUE(readUpTo(c.get(), data.size()) == data);
  server.join();
  std::lock_guard lock(seen->mu);
  ASSERT_TRUE(seen->hole);
  const auto [holeStart, holeEnd] = *seen->hole;
  size_t reported = 0;
  for (const Ack& ack : seen->acks) {
    // The ACK of what came before the hole may leave before anything past it arrives.
    if (ack.number != holeStart || ack.blocks.empty()) continue;
    EXPECT_EQ(ack.blocks[0].first, holeEnd) << "the held bytes start where the hole ends";
    EXPECT_GT(ack.blocks[0].second, holeEnd);
    EXPECT_LE(ack.blocks[0].second - holeEnd, data.size());
    ++reported;
  }
  EXPECT_GT(reported, 0u) << "no duplicate ACK reported the bytes held past the hole";
}

// The side that shuts its sending half first still receives the other side's answer, and each side sees EOF
// only after all of the other's bytes.
TEST_F(NetstackPair, HalfCloseFromEitherSide) {
  for (bool clientFirst : {true, false}) {
    SCOPED_TRACE(clientFirst ? "client shuts first" : "server shuts first");
    Fd s;
    Task server([&] { s = accept(); });
    Fd c;
    c = dial();
    server.join();
    int first = clientFirst ? c.get() : s.get();
    int second = clientFirst ? s.get() : c.get();
    auto request = pattern(300000, 3);
    auto reply = bytesOf("reply after EOF");
    ASSERT_TRUE(writeAll(first, request));
    platform::shutdownSocket(first, platform::Shut::Write);
    EXPECT_TRUE(readToEof(second) == request);
    ASSERT_TRUE(writeAll(second, reply));
    platform::shutdownSocket(second, platform::Shut::Write);
    EXPECT_EQ(readToEof(first), reply);
  }
}

// A server that closes with unread data resets the connection: the client gets EOF or ECONNRESET, and its
// socket then refuses writes, which a graceful FIN would not do.
TEST_F(NetstackPair, ServerResetEndsTheClient) {
  Task server([&] {
    Fd s = accept();
    EXPECT_TRUE(waitReadable(s.get()));
  });
  Fd c = dial();
  ASSERT_TRUE(writeAll(c.get(), bytesOf("never read")));
  server.join();
  ASSERT_TRUE(waitReadable(c.get()));
  char byte;
  auto r = platform::receive(c.get(), &byte, 1);
  EXPECT_TRUE(r ? *r == 0 : r.error() == std::errc::connection_reset) << (r ? "a byte" : r.error().message());
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    auto w = platform::send(c.get(), "x", 1);
    refused = !w && (w.error() == std::errc::broken_pipe || w.error() == std::errc::connection_reset ||
                     w.error() == std::errc::connection_aborted);
    if (!refused) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(refused);
}

// A peer that answers and resets at once: the client gets the whole answer and then ECONNRESET, never a
// clean EOF that would pass a cut-off close-delimited body for a complete one.
TEST_P(NetstackWire, ResetAfterDataReadsAsAnError) {
  if (!platform::kRelayResetFollowsData) GTEST_SKIP() << "this system's stream pair lets a reset overtake the data";
  constexpr uint16_t kResetPort = 81;
  constexpr int kRounds = 200;
  const auto answer = pattern(1000, 5);
  auto peer = ResetPeer::open(kB, kResetPort, answer);
  ASSERT_TRUE(peer) << peer.error().text();
  int intact = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto c = a_->dial(Context().withTimeout(kAcceptBound), kB, kResetPort);
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_TRUE(writeAll(c->get(), bytesOf("GET / HTTP/1.0\r\n\r\n")));
    std::vector<uint8_t> got;
    std::error_code end;  // of the read that ended it, none for EOF
    for (int reads = 0; reads < 1000; ++reads) {
      ASSERT_TRUE(waitReadable(c->get()));
      uint8_t buf[4096];
      auto r = platform::receive(c->get(), buf, sizeof buf);
      if (r && *r > 0) {
        got.insert(got.end(), buf, buf + *r);
        continue;
      }
      if (!r && platform::wouldBlock(r.error())) continue;
      if (!r) end = r.error();
      break;
    }
    const bool reset = end == std::errc::connection_reset;
    EXPECT_TRUE(got == answer) << "round " << i << ": " << got.size() << " bytes";
    EXPECT_TRUE(reset) << "round " << i << ": " << (end ? end.message() : "EOF");
    intact += got == answer && reset;
    if (HasFailure()) break;
  }
  EXPECT_EQ(intact, kRounds);
  EXPECT_EQ((*peer)->resets(), intact);
}

// The clean counterpart: an answer ended by FIN reads as EOF, and stays EOF once the relay has closed its end
// too (the byte it kept back for a reset is gone by then), however often it is tried.
TEST_P(NetstackWire, CleanEndStaysCleanAfterTheRelayCloses) {
  constexpr int kRounds = 50;
  const auto answer = pattern(1000, 6);
  Task server([&] {
    for (int i = 0; i < kRounds; ++i) {
      Fd s = accept();
      if (!s) return;
      (void)readUpTo(s.get(), 1);
      writeAll(s.get(), answer);
    }
  });
  int clean = 0;
  for (int i = 0; i < kRounds; ++i) {
    Fd c = dial();
    ASSERT_TRUE(c);
    ASSERT_TRUE(writeAll(c.get(), bytesOf("GET")));
    EXPECT_TRUE(readToEof(c.get()) == answer) << "round " << i;
    platform::shutdownSocket(c.get(), platform::Shut::Write);
    // Both directions done: the relay lets the connection go and closes its end.
    bool gone = false;
    for (int polls = 0; polls < 1000 && !gone; ++polls) {
      gone = openConnections(kA) == 0;
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(gone) << "round " << i;
    char byte;
    auto r = platform::receive(c.get(), &byte, 1);
    EXPECT_TRUE(r && *r == 0) << "round " << i << ": " << (r ? "data" : r.error().message());
    clean += r && *r == 0;
    if (HasFailure()) break;
  }
  server.join();
  EXPECT_EQ(clean, kRounds);
}

TEST_F(NetstackPair, RefusedWithoutListener) {
  auto fd = a_->dial(Context().withTimeout(kAcceptBound), kB, 9);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().text(), "connection refused");
}

TEST_F(NetstackPair, ContextEndsTheAttempt) {
  struct Case {
    const char* name;
    std::function<Context()> context;  // the dial's context; it may end while the dial waits
    InnerAddr to;
    std::string_view want;
  };
  std::vector<Task> cancellers;
  std::vector<Case> cases = {
      {"expired before", [] { return Context().withDeadline(SteadyClock::now() - 1s); }, kB, kDeadlineExceeded},
      {"cancelled before",
       [] {
         Context c = Context().withCancel();
         c.cancel();
         return c;
       },
       kB, kCanceled},
      {"deadline while unanswered", [] { return Context().withTimeout(200ms); }, kNobody, kDeadlineExceeded},
      {"cancelled while unanswered",
       [&cancellers] {
         Context c = Context().withCancel();
         cancellers.emplace_back([c] {
           std::this_thread::sleep_for(100ms);
           c.cancel();
         });
         return c;
       },
       kNobody, kCanceled},
  };
  for (const Case& c : cases) {
    auto fd = a_->dial(c.context(), c.to, kPort);
    ASSERT_FALSE(fd) << c.name;
    EXPECT_EQ(fd.error().text(), c.want) << c.name;
  }
}

TEST_F(NetstackPair, CloseEndsConnectionsAndLaterDials) {
  auto server = echoOne();
  Fd c = dial();
  ASSERT_TRUE(writeAll(c.get(), bytesOf("ping")));
  EXPECT_EQ(readUpTo(c.get(), 4), bytesOf("ping"));
  Result<Fd> pending = fail("not run");
  Task waiting([&] { pending = a_->dial(Context(), kNobody, kPort); });
  std::this_thread::sleep_for(50ms);  // lets the dial reach its wait; it fails the same way if it comes later

  a_->close();
  waiting.join();
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().text(), "interface closed");
  ASSERT_TRUE(waitReadable(c.get()));
  char byte;
  auto r = platform::receive(c.get(), &byte, 1);
  EXPECT_TRUE(!r || *r == 0);
  auto later = a_->dial(Context(), kB, kPort);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(), "interface closed");
  a_->close();  // again: nothing happens
}

TEST_F(NetstackPair, ManyConcurrentDials) {
  constexpr int kDials = 64;
  Task server([&] {
    std::vector<Task> echoes;
    for (int i = 0; i < kDials; ++i) {
      Fd s = accept();
      if (!s) return;
      echoes.emplace_back([s = std::move(s)] {
        auto got = readToEof(s.get());
        EXPECT_TRUE(writeAll(s.get(), got));
      });
    }
  });
  std::vector<Task> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < kDials; ++i) {
    clients.emplace_back([&, i] {
      Fd c = dial();
      auto msg = pattern(1000 + i, uint32_t(i));
      if (!c || !writeAll(c.get(), msg)) return;
      platform::shutdownSocket(c.get(), platform::Shut::Write);
      if (readToEof(c.get()) == msg) ++ok;
    });
  }
  clients.clear();
  server.join();
  EXPECT_EQ(ok.load(), kDials);
}

// A reader that does not read makes the writer block (the TCP window closes) instead of bytes piling up or
// getting lost; once it reads, every byte arrives in order.
TEST_P(NetstackWire, SlowReaderHoldsBackTheWriter) {
  constexpr size_t kTotal = 16 << 20;
  const auto data = pattern(kTotal, 4);
  Fd s;
  Task server([&] { s = accept(); });
  Fd c = dial();
  server.join();
  ASSERT_TRUE(s);

  size_t accepted = 0;
  bool blocked = false;
  ASSERT_FALSE(platform::setNonBlocking(c.get()));
  for (int i = 0; i < 1000 && !blocked && accepted < kTotal; ++i) {
    auto w = platform::send(c.get(), data.data() + accepted, std::min<size_t>(64 * 1024, kTotal - accepted));
    if (w) accepted += *w;
    if (!w && platform::wouldBlock(w.error())) {
      // Let the relay move what it can; blocked is when nothing more fits after that.
      std::this_thread::sleep_for(100ms);
      auto one = platform::send(c.get(), data.data() + accepted, 1);
      blocked = !one && platform::wouldBlock(one.error());
      if (!blocked) ++accepted;
    }
  }
  ASSERT_TRUE(blocked) << "the writer never blocked after " << accepted << " bytes";
  EXPECT_LT(accepted, kTotal);
  std::cout << "bytes held in flight before the writer blocked: " << accepted << "\n";

  std::vector<uint8_t> got;
  Task reader([&] { got = readUpTo(s.get(), kTotal); });
  ASSERT_TRUE(writeAll(c.get(), std::span(data).subspan(accepted)));
  reader.join();
  EXPECT_TRUE(got == data) << "received " << got.size() << " of " << kTotal;
}

TEST(NetstackCreate, RefusesWhatItCannotServe) {
  struct Case {
    InnerAddr addr;
    int mtu;
    std::string_view want;
  };
  std::vector<Case> cases = {
      {InnerAddr(), kMtu, "netstack: the interface address must be IPv4"},
      {addr("fd00::1"), kMtu, "netstack: the interface address must be IPv4"},
      {addr("10.77.1.1"), 100, "netstack: MTU 100 out of range"},
      {addr("10.77.1.1"), 70000, "netstack: MTU 70000 out of range"},
  };
  for (const Case& c : cases) {
    auto i = Interface::create(c.addr, c.mtu, [](std::span<const uint8_t>) {});
    ASSERT_FALSE(i) << c.want;
    EXPECT_EQ(i.error().text(), c.want);
  }
}

}  // namespace
}  // namespace lumaq::netstack
