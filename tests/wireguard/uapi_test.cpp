/*
 * Feeds configuration text, and the same settings as typed values, into a core and its device
 * settings, then checks the resulting state, the reported effects, the description read back and
 * the exact error messages. A configuration is read in order: device lines come first, and a
 * public_key line opens a peer's section to which the following lines belong. Most tests go
 * through one fixture whose state carries over from call to call within a test, while the tables
 * of refused input use a new core for each case.
 */
#include "wireguard/uapi.h"

#include <gtest/gtest.h>

#include "base/random.h"

namespace lumaq::wg {

namespace {

// The keys are drawn anew on each run, so no test may depend on their values or on which peer key
// sorts first.
const std::string kPriv = hexOf(generatePrivateKey().b);
const std::string kPeer1 = hexOf(publicKeyOf(generatePrivateKey()).b);
const std::string kPeer2 = hexOf(publicKeyOf(generatePrivateKey()).b);
const std::string kPsk = std::string(63, '1') + "2";

// GoogleTest builds a new fixture object for each test, so every test starts with a core that no
// other test has configured.
class WgUapi : public ::testing::Test {
 protected:
  // On a refusal this returns before assigning effects, which then still holds the result of the
  // last call that succeeded. The core and settings may have changed all the same.
  Status set(const std::string& text) {
    auto r = applyConfig(core, settings, text);
    if (!r) return std::unexpected(r.error());
    effects = *r;
    return {};
  }
  // Dereferences the parsed key unchecked, so hex must be a valid key. Null means the core has no
  // such peer, which the tests use to check that a peer is absent.
  const PeerState* peer(const std::string& hex) const { return core.findPeer(*parseHexKey(hex)); }

  Core core;
  DeviceSettings settings;
  SetEffects effects;
};

}  // namespace

TEST(WgHexKey, OnlySixtyFourLowercaseDigits) {
  EXPECT_TRUE(parseHexKey(std::string(64, 'a')));
  EXPECT_TRUE(parseHexKey("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  // A key is 32 bytes at two digits each. The cases miss that by one digit either way, by upper
  // case, by a single non-hex letter near the end, and by being empty or far too short.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
                                 std::string(62, 'a') + "g0", std::string(), std::string(44, 'a')})
    EXPECT_FALSE(parseHexKey(bad)) << bad;
}

TEST_F(WgUapi, AppliesDeviceAndPeerLines) {
  // The second public_key line ends the section of kPeer1, so the endpoint and allowed_ip after it
  // belong to kPeer2.
  ASSERT_TRUE(set("private_key=" + kPriv + "\nlisten_port=51820\nfwmark=7\n" + "public_key=" + kPeer1 +
                  "\npreshared_key=" + kPsk +
                  "\nprotocol_version=1\nendpoint=127.0.0.1:9000\npersistent_keepalive_interval=25\n"
                  "replace_allowed_ips=true\nallowed_ip=10.0.0.2/32\nallowed_ip=fd00::2/128\n" +
                  "public_key=" + kPeer2 + "\nendpoint=[::1]:9001\nallowed_ip=10.0.0.3/32\n"));
  EXPECT_EQ(hexOf(core.privateKey()->b), kPriv);
  EXPECT_EQ(settings.listenPort, 51820);
  EXPECT_EQ(settings.fwmark, 7u);
  EXPECT_TRUE(effects.listenPortChanged);
  // Only kPeer1 is given a keepalive interval, so it alone may be listed here.
  ASSERT_EQ(effects.keepaliveNow.size(), 1u);
  EXPECT_EQ(hexOf(effects.keepaliveNow[0].b), kPeer1);
  const PeerState* p1 = peer(kPeer1);
  ASSERT_TRUE(p1);
  EXPECT_EQ(hexOf(p1->presharedKey.b), kPsk);
  EXPECT_EQ(p1->endpoint->str(), "127.0.0.1:9000");
  EXPECT_EQ(p1->persistentKeepalive, 25);
  ASSERT_TRUE(peer(kPeer2));
  EXPECT_EQ(peer(kPeer2)->endpoint->str(), "[::1]:9001");

  const std::string expectedPeer1 =
      "public_key=" + kPeer1 + "\npreshared_key=" + kPsk +
      "\nprotocol_version=1\nendpoint=127.0.0.1:9000\n"
      "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\n"
      "persistent_keepalive_interval=25\nallowed_ip=10.0.0.2/32\nallowed_ip=fd00::2/128\n";
  // This peer was given no preshared key and no keepalive, yet both lines are still expected, as
  // 64 zeros and as 0.
  const std::string expectedPeer2 = "public_key=" + kPeer2 + "\npreshared_key=" + std::string(64, '0') +
                                    "\nprotocol_version=1\nendpoint=[::1]:9001\n"
                                    "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\n"
                                    "persistent_keepalive_interval=0\nallowed_ip=10.0.0.3/32\n";
  // Comparing the hex strings gives the same order as comparing the key bytes, because in
  // lowercase hex the digits sort before the letters.
  const std::string head = "private_key=" + kPriv + "\nlisten_port=51820\nfwmark=7\n";
  const std::string got = describeConfig(core, settings);
  // Peers come in key order.
  EXPECT_EQ(got, kPeer1 < kPeer2 ? head + expectedPeer1 + expectedPeer2 : head + expectedPeer2 + expectedPeer1);
}

TEST_F(WgUapi, ReplaceRemoveAndUpdateOnly) {
  ASSERT_TRUE(set("public_key=" + kPeer1 + "\nallowed_ip=10.0.0.2/32\nallowed_ip=10.0.0.4/32\n"));
  // Without replace_allowed_ips the new prefix would join the two from the call before; with it,
  // one prefix is left.
  ASSERT_TRUE(set("public_key=" + kPeer1 + "\nreplace_allowed_ips=true\nallowed_ip=10.0.0.5/32\n"));
  auto prefixes = core.allowedIps().prefixesOf(peer(kPeer1));
  ASSERT_EQ(prefixes.size(), 1u);
  EXPECT_EQ(prefixes[0].str(), "10.0.0.5/32");

  // For an unknown peer update_only is no error: the call succeeds, the endpoint line is accepted,
  // and no peer appears.
  ASSERT_TRUE(set("public_key=" + kPeer2 + "\nupdate_only=true\nendpoint=127.0.0.1:1\n"));
  EXPECT_FALSE(peer(kPeer2)) << "update_only created a peer";
  ASSERT_TRUE(set("public_key=" + kPeer1 + "\nupdate_only=true\nendpoint=127.0.0.1:2\n"));
  EXPECT_EQ(peer(kPeer1)->endpoint->str(), "127.0.0.1:2");

  // The endpoint line after remove=true must neither fail nor bring the peer back.
  ASSERT_TRUE(set("public_key=" + kPeer1 + "\nremove=true\nendpoint=127.0.0.1:3\n"));
  EXPECT_FALSE(peer(kPeer1));
  uint8_t addr[4] = {10, 0, 0, 5};
  EXPECT_EQ(core.allowedIps().lookup(false, addr), nullptr);

  ASSERT_TRUE(set("public_key=" + kPeer1 + "\npublic_key=" + kPeer2 + "\n"));
  ASSERT_TRUE(set("replace_peers=true\n"));
  EXPECT_TRUE(core.peers().empty());
}

TEST_F(WgUapi, OwnPublicKeyIsNoPeer) {
  const std::string own = hexOf(publicKeyOf(*parseHexKey(kPriv)).b);
  // The private key has to come first, since it is what makes the later public_key the device's
  // own. That section is accepted but creates nothing.
  ASSERT_TRUE(set("private_key=" + kPriv + "\npublic_key=" + own + "\nendpoint=127.0.0.1:1\n"));
  EXPECT_TRUE(core.peers().empty());
}

TEST_F(WgUapi, RefusedLinesSayWhy) {
  // Opens a peer's section, so that the line after it is judged as a peer's setting. It hides the
  // fixture's method of the same name inside this test.
  const std::string peer = "public_key=" + kPeer1 + "\n";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"private_key=" + kPriv.substr(1) + "\n", "failed to set private_key: invalid key"},
      {"private_key=" + std::string(64, 'F') + "\n", "failed to set private_key: invalid key"},
      {"listen_port=65536\n", "failed to parse listen_port: invalid port \"65536\""},
      {"listen_port=-1\n", "failed to parse listen_port: invalid port \"-1\""},
      {"fwmark=x\n", "failed to parse fwmark: invalid mark \"x\""},
      {"replace_peers=false\n", "failed to set replace_peers: invalid value \"false\""},
      {"endpoint=127.0.0.1:1\n", "invalid UAPI device key: endpoint"},
      {"no equals sign\n", "failed to parse line \"no equals sign\": no \"=\""},
      {"public_key=xyz\n", "failed to set public_key: invalid key"},
      {peer + "preshared_key=00\n", "failed to set preshared_key: invalid key"},
      {peer + "endpoint=127.0.0.1\n", "failed to set endpoint 127.0.0.1: invalid endpoint"},
      {peer + "endpoint=localhost:80\n", "failed to set endpoint localhost:80: invalid endpoint"},
      {peer + "endpoint=::1:80\n", "failed to set endpoint ::1:80: invalid endpoint"},
      {peer + "endpoint=127.0.0.1:99999\n", "failed to set endpoint 127.0.0.1:99999: invalid endpoint"},
      {peer + "persistent_keepalive_interval=70000\n",
       "failed to set persistent_keepalive_interval: invalid interval \"70000\""},
      {peer + "replace_allowed_ips=yes\n", "failed to set replace_allowed_ips: invalid value \"yes\""},
      {peer + "allowed_ip=10.0.0.1\n", "failed to set allowed_ip: invalid prefix \"10.0.0.1\""},
      {peer + "allowed_ip=10.0.0.1/40\n", "failed to set allowed_ip: invalid prefix \"10.0.0.1/40\""},
      {peer + "protocol_version=2\n", "invalid UAPI protocol version: 2"},
      {peer + "remove=1\n", "failed to set remove: invalid value \"1\""},
      {peer + "update_only=false\n", "failed to set update_only: invalid value \"false\""},
      {peer + "listen_port=1\n", "invalid UAPI peer key: listen_port"},
      {peer + "remove=true\nallowed_ip=bad\n", "failed to set allowed_ip: invalid prefix \"bad\""},
  };
  for (const auto& c : cases) {
    // A new core for each case keeps lines applied before one refusal from affecting the next.
    Core fresh;
    DeviceSettings s;
    auto r = applyConfig(fresh, s, c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

TEST_F(WgUapi, LinesBeforeARefusalStayApplied) {
  // The bad prefix comes last, after the port is set and the peer created. Nothing is rolled back,
  // so a caller that gets an error may be left with a partly applied configuration.
  EXPECT_FALSE(set("listen_port=1234\npublic_key=" + kPeer1 + "\nallowed_ip=nope\n"));
  EXPECT_EQ(settings.listenPort, 1234);
  EXPECT_TRUE(peer(kPeer1));
}

// The settings as values and their text take the device to the same state,
// so what a test reads as text is what the device was given.
TEST_F(WgUapi, SettingsAndTheirTextAgree) {
  const Key peer1 = *parseHexKey(kPeer1);
  // The first section of kPeer2 is update-only and creates nothing, the second creates the peer,
  // and Remove deletes it again. Only kPeer1 is left at the end.
  const Config config = {
      set::PrivateKey{*parseHexKey(kPriv)},
      set::ListenPort{51820},
      set::Fwmark{7},
      set::ReplacePeers{},
      set::PublicKey{peer1},
      set::ProtocolVersion{},
      set::PresharedKey{*parseHexKey(kPsk)},
      set::PeerEndpoint{*Endpoint::parse("[::1]:9000")},
      set::PersistentKeepalive{25},
      set::ReplaceAllowedIps{},
      set::AllowedIp{*Prefix::parse("10.0.0.2/32")},
      set::PublicKey{*parseHexKey(kPeer2)},
      set::UpdateOnly{},
      set::PublicKey{*parseHexKey(kPeer2)},
      set::AllowedIp{*Prefix::parse("10.0.0.3/32")},
      set::Remove{},
  };
  ASSERT_TRUE(applyConfig(core, settings, config));
  const std::string text = configText(config);
  EXPECT_EQ(text.substr(0, text.find("listen_port")), "private_key=" + kPriv + "\n");
  // The text goes into a separate core, so that agreement can't come from state left by the typed
  // settings.
  Core fromText;
  DeviceSettings settingsFromText;
  ASSERT_TRUE(applyConfig(fromText, settingsFromText, text));
  EXPECT_EQ(describeConfig(fromText, settingsFromText), describeConfig(core, settings));
  EXPECT_TRUE(peer(kPeer1));
  EXPECT_FALSE(peer(kPeer2));

  // As in the text, a device's setting in a peer's section is refused, and the reverse.
  const std::pair<Config, std::string> misplaced[] = {
      {{set::PublicKey{peer1}, set::ListenPort{1}}, "invalid UAPI peer key: listen_port"},
      {{set::AllowedIp{*Prefix::parse("10.0.0.9/32")}}, "invalid UAPI device key: allowed_ip"},
  };
  for (const auto& [wrong, error] : misplaced) {
    Core fresh;
    DeviceSettings s;
    auto r = applyConfig(fresh, s, wrong);
    ASSERT_FALSE(r) << error;
    EXPECT_EQ(r.error().text(), error);
    // Reuses the core that has just refused the typed form. A PublicKey applied there stays, but
    // naming an existing peer again is accepted, so the refusal still comes from the misplaced
    // setting.
    auto fromItsText = applyConfig(fresh, s, configText(wrong));
    ASSERT_FALSE(fromItsText) << error;
    EXPECT_EQ(fromItsText.error().text(), error);
  }
}

TEST_F(WgUapi, AnEmptyLineEndsTheOperation) {
  // Reading stops at the blank line without an error, so the second listen_port is never applied
  // and the port stays 1.
  ASSERT_TRUE(set("listen_port=1\n\nlisten_port=2\n"));
  EXPECT_EQ(settings.listenPort, 1);
}

}  // namespace lumaq::wg
