/*
 * Checks the routing table that maps IP prefixes to peers, from parsing a prefix's text to looking
 * up its owner. The cases insert parsed prefixes for stand-alone peer pointers, then ask for
 * single addresses and compare the pointer that comes back. They cover canonical text, the longest
 * match in both address families, and ownership when a prefix is inserted again or its peer is
 * removed.
 */
#include "wireguard/allowed_ips.h"

#include <gtest/gtest.h>

#include "platform/net.h"

namespace lumaq::wg {

namespace {

// Makes a PeerState pointer that has no object behind it, so it may be compared but not
// dereferenced. Steps of 16 keep the values distinct and, from n = 1 up, different from the null
// that a failed lookup returns.
PeerState* P(int n) { return reinterpret_cast<PeerState*>(static_cast<uintptr_t>(n * 16)); }

// Tries IPv4 first and falls back to IPv6; the 16-byte buffer holds either form. The fallback uses
// EXPECT because the ASSERT macros return without a value, which a function returning a pointer
// can't do.
PeerState* find(const AllowedIps& t, const char* addr) {
  uint8_t b[16];
  if (inet_pton(AF_INET, addr, b) == 1) return t.lookup(false, b);
  EXPECT_EQ(inet_pton(AF_INET6, addr, b), 1) << addr;
  return t.lookup(true, b);
}

}  // namespace

TEST(WgAllowedIps, PrefixParsing) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: refused
  } cases[] = {
      {"10.0.0.1/32", "10.0.0.1/32"},
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"fd00::1/64", "fd00::/64"},
      {"::/0", "::/0"},
      {"2001:db8::1/128", "2001:db8::1/128"},
      {"10.0.0.1", nullptr},
      {"10.0.0.1/33", nullptr},
      {"fd00::/129", nullptr},
      {"10.0.0.1/", nullptr},
      {"10.0.0/24", nullptr},
      {"10.0.0.1/-1", nullptr},
      {"host/32", nullptr},
      {"10.0.0.1/3x", nullptr},
  };
  for (const auto& c : cases) {
    auto p = Prefix::parse(c.text);
    if (!c.canonical) {
      EXPECT_FALSE(p) << c.text;
      continue;
    }
    ASSERT_TRUE(p) << c.text;
    EXPECT_EQ(p->str(), c.canonical);
  }
}

TEST(WgAllowedIps, LongestPrefixWinsInBothFamilies) {
  AllowedIps t;
  t.insert(*Prefix::parse("0.0.0.0/0"), P(1));
  t.insert(*Prefix::parse("10.0.0.0/8"), P(2));
  t.insert(*Prefix::parse("10.1.0.0/16"), P(3));
  t.insert(*Prefix::parse("10.1.2.3/32"), P(4));
  t.insert(*Prefix::parse("fd00::/8"), P(5));
  t.insert(*Prefix::parse("fd00:1::/32"), P(6));
  struct Case {
    const char* addr;
    PeerState* owner;
  } cases[] = {
      {"192.168.1.1", P(1)}, {"10.9.9.9", P(2)}, {"10.1.9.9", P(3)},  {"10.1.2.3", P(4)},
      {"10.1.2.4", P(3)},    {"fd12::1", P(5)},  {"fd00:1::5", P(6)}, {"2001:db8::1", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(find(t, c.addr), c.owner) << c.addr;
}

TEST(WgAllowedIps, PrefixMovesBetweenPeersAndGoesWithItsPeer) {
  AllowedIps t;
  t.insert(*Prefix::parse("10.0.0.1/32"), P(1));
  t.insert(*Prefix::parse("10.0.0.2/32"), P(1));
  t.insert(*Prefix::parse("10.0.0.1/32"), P(2));
  EXPECT_EQ(find(t, "10.0.0.1"), P(2));
  ASSERT_EQ(t.prefixesOf(P(1)).size(), 1u);
  EXPECT_EQ(t.prefixesOf(P(1))[0].str(), "10.0.0.2/32");
  t.removePeer(P(1));
  EXPECT_EQ(find(t, "10.0.0.2"), nullptr);
  EXPECT_EQ(find(t, "10.0.0.1"), P(2));
}

}  // namespace lumaq::wg
