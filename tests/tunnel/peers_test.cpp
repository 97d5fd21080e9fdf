// What Start and SetPeers hand to the device, line for line, over a fake
// device that records every set operation and a resolver with fixed answers.
#include <sodium.h>

#include <algorithm>
#include <optional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tunnel/tunnel.h"

namespace lumaq::tunnel {
namespace {

// The bare reason. Start puts "private key: " in front of it and SetPeers the peer's address, so
// the expected texts below are built from it.
constexpr std::string_view kKeyError = "a WireGuard key is 32 bytes, base64";

// A key text whose 32 bytes are all b, and its hex form.
std::string keyText(uint8_t b) {
  std::array<uint8_t, 32> raw;
  raw.fill(b);
  // The array has room for the closing NUL, 45 characters for 32 bytes, and returning it builds
  // the string up to that NUL.
  char out[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(out, sizeof out, raw.data(), raw.size(), sodium_base64_VARIANT_ORIGINAL);
  return out;
}
// The same key as the device's configuration text spells it, in lowercase hex: keyHex(9) is "09"
// 32 times over.
std::string keyHex(uint8_t b) {
  constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; ++i) s += {digits[b >> 4], digits[b & 15]};
  return s;
}

// The text must be one that parses, as the result is dereferenced without a check.
InnerAddr ip(std::string_view text) { return *InnerAddr::parse(text); }

// Everything the fake device was asked to do.
struct DeviceLog {
  // The text of each set operation in call order, the refused ones included.
  std::vector<std::string> sets;
  std::optional<std::string> refuse;  // the next set operation fails with this text
  // Unlike refuse, this stays in force until a test clears it.
  std::optional<std::string> refuseUp;
  int ups = 0;
  int closes = 0;
  std::vector<std::pair<InnerAddr, uint16_t>> dials;
};

// Stands in for the WireGuard device behind a Tunnel. The tunnel owns it, while what it records
// goes to the fixture's log, where a test can still read it after a failed Start has given the
// device up.
class FakeDevice : public Machinery {
 public:
  explicit FakeDevice(DeviceLog& log) : log_(log) {}
  Status set(const wg::Config& config) override {
    // Recorded before the refusal, so a test sees what was sent even when the operation fails.
    log_.sets.push_back(wg::configText(config));
    // The exchange empties refuse as it reads it, so a single call fails and the next one
    // succeeds.
    if (auto r = std::exchange(log_.refuse, std::nullopt)) return fail(*r);
    return {};
  }
  Status up() override {
    ++log_.ups;
    if (log_.refuseUp) return fail(*log_.refuseUp);
    return {};
  }
  void close() override { ++log_.closes; }
  Result<Fd> dial(const Context&, InnerAddr addr, uint16_t port) override {
    log_.dials.emplace_back(addr, port);
    // A duplicate of standard input serves as the connection: a real descriptor that can be closed
    // without touching descriptor 0, and no network is needed.
    return Fd(::dup(0));
  }

 private:
  DeviceLog& log_;
};

// Runs the real Tunnel with two parts replaced: the factory gives it a FakeDevice and the resolver
// gives it fixed answers. Both lambdas hold the fixture itself, so a change to factoryError_ or
// failing_ takes effect on the next call, even for a tunnel that already exists.
class TunnelTest : public ::testing::Test {
 protected:
  MachineryFactory factory() {
    return [this](InnerAddr addr, int mtu) -> Result<std::unique_ptr<Machinery>> {
      // Noted before the planned failure, so an empty created_ means that Start never got as far
      // as asking for a device.
      created_.emplace_back(addr, mtu);
      if (factoryError_) return fail(*factoryError_);
      return std::make_unique<FakeDevice>(log_);
    };
  }
  // Fixed answers for names; any endpoint in failing_ cannot be looked up;
  // everything else goes to the real resolver with the hosts file only, which
  // turns literals around without a lookup.
  Resolver resolver() {
    return [this](std::string_view endpoint) -> Result<std::string> {
      // The set holds whole endpoints, port included, while the error names the host alone:
      // "gone.test:51820" gives "cannot look up gone.test".
      if (failing_.contains(std::string(endpoint))) {
        return failf("cannot look up {}", endpoint.substr(0, endpoint.rfind(':')));
      }
      if (endpoint == "node1.test:51820") return std::string("192.0.2.1:51820");
      if (endpoint == "node2.test:51820") return std::string("192.0.2.2:51820");
      // Malformed endpoints get their error here too: "node2.test" is not one of the fixed names,
      // and its missing port is reported by the real resolver.
      return resolve(endpoint, ResolveSettings{.lookups = "f"});
    };
  }
  Result<std::unique_ptr<Tunnel>> start(std::string_view key, InnerAddr addr, uint16_t port = 0) {
    return Tunnel::Start(key, std::move(addr), port, factory(), resolver());
  }
  // A running tunnel without peers. The operation that set its private key is cleared from the
  // log, so a test finds only what its own calls send.
  std::unique_ptr<Tunnel> started() {
    auto t = start(keyText(9), ip("10.89.0.100"));
    EXPECT_TRUE(t.has_value());
    log_.sets.clear();
    return std::move(*t);
  }

  // Being a member, this outlives the tunnels that tests hold in local variables, so their devices
  // never write to a log that is gone.
  DeviceLog log_;
  std::vector<std::pair<InnerAddr, int>> created_;
  std::optional<std::string> factoryError_;
  std::set<std::string> failing_;
};

// The key is passed with white space around it, yet the device must get the plain hex. Port 0
// leaves the listen_port line out, and any other port adds it to the same set operation.
TEST_F(TunnelTest, StartSendsThePrivateKeyAndAPortOtherThanZero) {
  const std::string priv = "private_key=" + keyHex(9) + "\n";
  const std::pair<uint16_t, std::string> cases[] = {
      {0, priv},
      {51820, priv + "listen_port=51820\n"},
      {1, priv + "listen_port=1\n"},
  };
  for (const auto& [port, want] : cases) {
    SCOPED_TRACE(port);
    // The cases share one fixture; without the reset the second would find ups at 2.
    log_ = {};
    auto t = start("  " + keyText(9) + "\n", ip("10.89.0.100"), port);
    ASSERT_TRUE(t.has_value()) << t.error().text();
    EXPECT_THAT(log_.sets, ::testing::ElementsAre(want));
    EXPECT_EQ(log_.ups, 1);
    EXPECT_EQ((*t)->addr(), ip("10.89.0.100"));
  }
  ASSERT_FALSE(created_.empty());
  // The factory's second argument is the MTU.
  EXPECT_EQ(created_.back(), std::make_pair(ip("10.89.0.100"), 1420));
}

TEST_F(TunnelTest, StartRefusesABadKeyBeforeABadAddressAndCreatesNothing) {
  const std::tuple<std::string, InnerAddr, std::string> cases[] = {
      {"not a key", InnerAddr(), "private key: " + std::string(kKeyError)},
      {"", ip("10.89.0.1"), "private key: " + std::string(kKeyError)},
      {keyText(1).substr(0, 43), ip("2001:db8::1"), "private key: " + std::string(kKeyError)},
      {keyText(1), InnerAddr(), "the inner address must be IPv4"},
      {keyText(1), ip("2001:db8::1"), "the inner address must be IPv4"},
      {keyText(1), ip("::ffff:10.89.0.1"), "the inner address must be IPv4"},
  };
  for (const auto& [key, addr, want] : cases) {
    SCOPED_TRACE(want + " / " + addr.str());
    auto t = start(key, addr);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().text(), want);
  }
  // The prefixed error keeps the bare one as its cause, so a caller can get at the reason without
  // cutting text.
  auto bad = start("x", InnerAddr());
  ASSERT_NE(bad.error().cause(), nullptr);
  EXPECT_EQ(bad.error().cause()->text(), kKeyError);
  EXPECT_TRUE(created_.empty());
}

// Start can fail at three stages, tried in order: making the device, configuring it, bringing it
// up. In the first there is no device to close; in the other two it must be closed exactly once,
// and the device's own text must come back without a prefix.
TEST_F(TunnelTest, StartClosesTheDeviceWhenItRefusesOrCannotComeUp) {
  factoryError_ = "cannot make the interface";
  auto t = start(keyText(1), ip("10.89.0.1"));
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().text(), "cannot make the interface");
  EXPECT_TRUE(log_.sets.empty());

  factoryError_.reset();
  log_.refuse = "IPC error -22: invalid key";
  t = start(keyText(1), ip("10.89.0.1"), 51820);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().text(), "IPC error -22: invalid key");
  EXPECT_EQ(log_.closes, 1);
  EXPECT_EQ(log_.ups, 0);

  // The close counted in the stage before has to go, or the last check would find 2.
  log_ = {};
  log_.refuseUp = "cannot bind";
  t = start(keyText(1), ip("10.89.0.1"));
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().text(), "cannot bind");
  EXPECT_EQ(log_.closes, 1);
}

// An empty address gives an unset InnerAddr, for the cases where SetPeers must refuse it. The
// keepalive is wide enough to carry values the device cannot take, such as 65536 and -5.
Peer peer(uint8_t key, std::string_view addr, std::string endpoint = "", int64_t keepalive = 0) {
  return Peer{keyText(key), addr.empty() ? InnerAddr() : ip(addr), std::move(endpoint), keepalive};
}

// The lines that every written peer has; a case appends the endpoint and keepalive lines it
// expects. With replace_allowed_ips a changed inner address takes the place of the old one instead
// of joining it.
std::string added(uint8_t key, std::string_view addr) {
  return "public_key=" + keyHex(key) + "\nreplace_allowed_ips=true\nallowed_ip=" + std::string(addr) + "/32\n";
}
std::string removed(uint8_t key) { return "public_key=" + keyHex(key) + "\nremove=true\n"; }

// Removals come in no particular order: compare them as a set, after the
// added or changed sections in their order.
std::vector<std::string> sections(std::string_view text) {
  std::vector<std::string> kept, removals;
  size_t at = 0;
  while (at < text.size()) {
    // The search starts one past the section's own "public_key=", or it would find that again and
    // never advance. The last section runs to the end of the text.
    size_t next = text.find("public_key=", at + 1);
    if (next == std::string_view::npos) next = text.size();
    std::string s(text.substr(at, next - at));
    (s.ends_with("remove=true\n") ? removals : kept).push_back(s);
    at = next;
  }
  // Only the removals are sorted. The other sections stay in the order sent, so a peer written out
  // of list order still fails the comparison.
  std::sort(removals.begin(), removals.end());
  kept.insert(kept.end(), removals.begin(), removals.end());
  return kept;
}

// One step from a first peer list to a second on the same tunnel. Only the second call is judged:
// by what it sends, by its error and, with keepsPeers, by what the tunnel remembers afterwards.
struct SetCase {
  std::string name;
  std::vector<Peer> before;          // applied first
  std::set<std::string> failBefore;  // endpoints that cannot be looked up for the first call
  std::vector<Peer> after;
  std::set<std::string> failAfter;  // endpoints that cannot be looked up for the second call
  std::optional<std::string> sent;  // what the second call sends, nullopt for nothing
  std::string error;                // the second call's error, empty for success
  bool keepsPeers = false;          // the second call leaves the applied peers as they were
};

TEST_F(TunnelTest, SetPeersSendsOnlyTheDifferences) {
  const std::string key3 = keyText(3);
  // Two kinds of problem differ in effect. A failed lookup is reported, but the rest is still
  // sent, with the endpoint applied before or with none. A bad key, inner address or keepalive, or
  // an endpoint the device would refuse, stops the whole call. A changed peer is written in full,
  // not just the line that differs. With peers 1 and 2 applied and 2 and 3 wanted, 3 is added, 1
  // is removed and nothing is said of 2.
  const SetCase cases[] = {
      {"first peers get every line",
       {},
       {},
       {peer(1, "10.89.0.1", "node1.test:51820", 25), peer(2, "10.89.0.2")},
       {},
       added(1, "10.89.0.1") + "endpoint=192.0.2.1:51820\npersistent_keepalive_interval=25\n" + added(2, "10.89.0.2"),
       ""},
      {"the same list again sends nothing",
       {peer(1, "10.89.0.1", "node1.test:51820", 25), peer(2, "10.89.0.2", "node2.test:51820", 25)},
       {},
       {peer(1, "10.89.0.1", "node1.test:51820", 25), peer(2, "10.89.0.2", "node2.test:51820", 25)},
       {},
       std::nullopt,
       ""},
      {"an endpoint resolving to the applied form is unchanged",
       {peer(1, "10.89.0.1", "192.0.2.1:51820", 25)},
       {},
       {peer(1, "10.89.0.1", "node1.test:51820", 25)},
       {},
       std::nullopt,
       ""},
      {"an empty list removes every peer",
       {peer(1, "10.89.0.1", "node1.test:51820", 25), peer(2, "10.89.0.2"), peer(3, "10.89.0.3")},
       {},
       {},
       {},
       removed(1) + removed(2) + removed(3),
       ""},
      {"peers left out are removed after the others",
       {peer(1, "10.89.0.1"), peer(2, "10.89.0.2")},
       {},
       {peer(2, "10.89.0.2"), peer(3, "10.89.0.3")},
       {},
       added(3, "10.89.0.3") + removed(1),
       ""},
      {"a failed lookup keeps the applied endpoint and writes nothing",
       {peer(1, "10.89.0.1", "node1.test:51820", 25)},
       {},
       {peer(1, "10.89.0.1", "node1.test:51820", 25)},
       {"node1.test:51820"},
       std::nullopt,
       "peer 10.89.0.1: cannot look up node1.test"},
      {"a failed lookup keeps the applied endpoint of a changed peer",
       {peer(1, "10.89.0.1", "node1.test:51820", 25)},
       {},
       {peer(1, "10.89.0.1", "node1.test:51820", 30)},
       {"node1.test:51820"},
       added(1, "10.89.0.1") + "endpoint=192.0.2.1:51820\npersistent_keepalive_interval=30\n",
       "peer 10.89.0.1: cannot look up node1.test"},
      {"a new peer whose lookup fails gets no endpoint",
       {},
       {},
       {peer(1, "10.89.0.1", "gone.test:51820", 25)},
       {"gone.test:51820"},
       added(1, "10.89.0.1") + "persistent_keepalive_interval=25\n",
       "peer 10.89.0.1: cannot look up gone.test"},
      {"a peer applied without endpoint after a failed lookup gets it once it resolves",
       {peer(1, "10.89.0.1", "node1.test:51820", 25)},
       {"node1.test:51820"},
       {peer(1, "10.89.0.1", "node1.test:51820", 25)},
       {},
       added(1, "10.89.0.1") + "endpoint=192.0.2.1:51820\npersistent_keepalive_interval=25\n",
       ""},
      {"every problem is reported, in list order",
       {},
       {},
       {peer(1, "10.89.0.1", "gone.test:51820"), peer(2, "10.89.0.2", "node2.test"),
        peer(3, "10.89.0.3", "lost.test:1")},
       {"gone.test:51820", "lost.test:1"},
       added(1, "10.89.0.1") + added(2, "10.89.0.2") + added(3, "10.89.0.3"),
       "peer 10.89.0.1: cannot look up gone.test\n"
       "peer 10.89.0.2: address node2.test: missing port in address\n"
       "peer 10.89.0.3: cannot look up lost.test"},
      {"a bad key in the second of three sends nothing",
       {peer(1, "10.89.0.1")},
       {},
       {peer(1, "10.89.0.1", "node1.test:51820", 25), Peer{"AAAA", ip("10.89.0.2"), "", 0}, peer(3, "10.89.0.3")},
       {},
       std::nullopt,
       "peer 10.89.0.2: " + std::string(kKeyError),
       true},
      {"an endpoint the device would refuse sends nothing, not even the peers before it",
       {peer(1, "10.89.0.1")},
       {},
       {peer(1, "10.89.0.1", "node1.test:51820", 25), peer(2, "10.89.0.2", "192.0.2.7:99999")},
       {},
       std::nullopt,
       "failed to set endpoint 192.0.2.7:99999: invalid endpoint",
       true},
      {"a keepalive the device cannot hold sends nothing",
       {peer(1, "10.89.0.1")},
       {},
       {peer(1, "10.89.0.1", "node1.test:51820", 25), peer(2, "10.89.0.2", "", 65536)},
       {},
       std::nullopt,
       "peer 10.89.0.2: a keepalive of 65536 seconds is more than 65535",
       true},
      {"a bad key is reported with an unset inner address",
       {peer(1, "10.89.0.1")},
       {},
       {Peer{"", InnerAddr(), "", 0}},
       {},
       std::nullopt,
       "peer invalid IP: " + std::string(kKeyError),
       true},
      {"an unset inner address sends nothing",
       {peer(1, "10.89.0.1")},
       {},
       {peer(2, "10.89.0.2"), peer(3, "")},
       {},
       std::nullopt,
       "peer " + key3 + ": the inner address must be IPv4",
       true},
      {"an IPv6 inner address sends nothing",
       {peer(1, "10.89.0.1")},
       {},
       {peer(3, "2001:db8::3")},
       {},
       std::nullopt,
       "peer " + key3 + ": the inner address must be IPv4",
       true},
      {"literal endpoints are written canonically",
       {},
       {},
       {peer(1, "10.89.0.1", "[2001:DB8:0::1]:51820"), peer(2, "10.89.0.2", "192.0.2.7:51820")},
       {},
       added(1, "10.89.0.1") + "endpoint=[2001:db8::1]:51820\n" + added(2, "10.89.0.2") + "endpoint=192.0.2.7:51820\n",
       ""},
      {"a changed endpoint rewrites the peer",
       {peer(1, "10.89.0.1", "node1.test:51820", 25)},
       {},
       {peer(1, "10.89.0.1", "node2.test:51820", 25)},
       {},
       added(1, "10.89.0.1") + "endpoint=192.0.2.2:51820\npersistent_keepalive_interval=25\n",
       ""},
      {"a changed inner address rewrites the peer",
       {peer(1, "10.89.0.1", "node1.test:51820")},
       {},
       {peer(1, "10.89.0.9", "node1.test:51820")},
       {},
       added(1, "10.89.0.9") + "endpoint=192.0.2.1:51820\n",
       ""},
      {"an endpoint and keepalive taken away write no lines",
       {peer(1, "10.89.0.1", "node1.test:51820", 25)},
       {},
       {peer(1, "10.89.0.1", "", 0)},
       {},
       added(1, "10.89.0.1"),
       ""},
      {"a negative keepalive is none",
       {peer(1, "10.89.0.1", "", 25)},
       {},
       {peer(1, "10.89.0.1", "", -5)},
       {},
       added(1, "10.89.0.1"),
       ""},
      {"a key written differently is another peer",
       {peer(1, "10.89.0.1")},
       {},
       {Peer{" " + keyText(1), ip("10.89.0.1"), "", 0}},
       {},
       added(1, "10.89.0.1") + removed(1),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = {};
    auto t = started();
    // The resolver reads failing_ at each lookup, so the same tunnel can meet different answers in
    // its two calls.
    failing_ = c.failBefore;
    (void)t->SetPeers(c.before);
    // Drops what the first list sent, so the size check below counts the second call alone.
    log_.sets.clear();

    failing_ = c.failAfter;
    auto s = t->SetPeers(c.after);
    // Success turns into the empty text, so one comparison covers both the outcome and the
    // wording.
    EXPECT_EQ(s ? std::string() : s.error().text(), c.error);
    if (c.sent) {
      // All differences must travel in a single operation; one per peer would fail here.
      ASSERT_EQ(log_.sets.size(), 1u);
      // Both sides are split the same way, so the order of removals cannot fail a case.
      EXPECT_EQ(sections(log_.sets[0]), sections(*c.sent));
    } else {
      EXPECT_THAT(log_.sets, ::testing::IsEmpty());
    }
    if (c.keepsPeers) {
      // What the tunnel remembers is not visible, so it is tested by its effect: applying the
      // first list again, under the same lookup answers, sends nothing only if the remembered
      // peers are still that list.
      failing_ = c.failBefore;
      log_.sets.clear();
      EXPECT_TRUE(t->SetPeers(c.before).has_value());
      EXPECT_THAT(log_.sets, ::testing::IsEmpty()) << "the applied peers changed";
    }
  }
}

// The remembered peers may change only once the device has accepted the operation. Otherwise the
// next difference would be taken from a state the device never had.
TEST_F(TunnelTest, ARefusedSetLeavesThePeersAsTheyWere) {
  auto t = started();
  ASSERT_TRUE(t->SetPeers({peer(1, "10.89.0.1", "node1.test:51820", 25)}).has_value());
  log_.sets.clear();

  // Two problems meet in one call: the lookup fails, which alone would not stop the sending, and
  // then the device refuses what is sent. The caller gets the device's error only.
  log_.refuse = "IPC error -22: bad endpoint";
  failing_ = {"gone.test:1"};
  auto s = t->SetPeers({peer(2, "10.89.0.2", "gone.test:1")});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "IPC error -22: bad endpoint") << "the lookup problem is dropped";

  log_.sets.clear();
  // Sending nothing shows that peer 1 is still held as applied, endpoint and keepalive included.
  ASSERT_TRUE(t->SetPeers({peer(1, "10.89.0.1", "node1.test:51820", 25)}).has_value());
  EXPECT_THAT(log_.sets, ::testing::IsEmpty());
  ASSERT_TRUE(t->SetPeers({peer(2, "10.89.0.2")}).has_value());
  ASSERT_EQ(log_.sets.size(), 1u);
  // Peer 2 is written in full and peer 1 removed, so the refused call left no trace of peer 2.
  // With a single removal the order is fixed, and the text can be compared as it stands.
  EXPECT_EQ(log_.sets[0], added(2, "10.89.0.2") + removed(1));
}

TEST_F(TunnelTest, DialPassesTheAddressToTheStackUntilClosed) {
  auto t = started();
  auto c = t->DialContext(Context(), "tcp", "10.89.0.1:80");
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_THAT(log_.dials, ::testing::ElementsAre(std::make_pair(ip("10.89.0.1"), uint16_t{80})));

  // Only "tcp" to an IPv4 literal with a numeric port is dialled. Refused are another network, a
  // missing or empty port, a host name, an IPv6 address, a service name, and 65536, which is one
  // more than 16 bits hold.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"udp", "10.89.0.1:80"},   {"tcp", "10.89.0.1"},       {"tcp", "node:80"},    {"tcp", "[2001:db8::1]:80"},
      {"tcp", "10.89.0.1:http"}, {"tcp", "10.89.0.1:65536"}, {"tcp", "10.89.0.1:"},
  };
  for (const auto& [network, address] : refused) {
    SCOPED_TRACE(address);
    EXPECT_FALSE(t->DialContext(Context(), network, address).has_value());
  }
  t->Close();
  // A second Close must not reach the device, so the count below stays at 1.
  t->Close();
  EXPECT_EQ(log_.closes, 1);
  EXPECT_FALSE(t->DialContext(Context(), "tcp", "10.89.0.1:80").has_value());
  // Still the one dial from the start: neither the refused addresses nor the call after Close got
  // through to the device.
  EXPECT_EQ(log_.dials.size(), 1u);
}

}  // namespace
}  // namespace lumaq::tunnel
