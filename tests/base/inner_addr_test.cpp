/*
 * Pins down which address texts are accepted, the one form each is printed in, and how IPv4
 * addresses mapped into IPv6 are treated. A table drives the parsing, and each accepted row is
 * also printed and parsed again.
 */
#include "base/inner_addr.h"

#include <gtest/gtest.h>

namespace lumaq {

struct AddrCase {
  const char* text;
  InnerAddr::Kind kind;  // Unset: does not parse
  const char* printed;
};

TEST(InnerAddr, ParseAndPrint) {
  using K = InnerAddr::Kind;
  // Leading zeros and stray blanks are refused, also in the dotted tail of an IPv6 address. Of two
  // equally long zero runs the first is shortened, so 2001:db8:0:0:1:0:0:1 prints as
  // 2001:db8::1:0:0:1, while a lone zero group stays 0. In 1:2:3:4:5:6:7::8 all eight groups are
  // given, leaving none for the double colon.
  const AddrCase cases[] = {
      {"10.91.0.9", K::V4, "10.91.0.9"},
      {"0.0.0.0", K::V4, "0.0.0.0"},
      {"255.255.255.255", K::V4, "255.255.255.255"},
      {"256.1.1.1", K::Unset, ""},
      {"010.1.1.1", K::Unset, ""},
      {"10.01.1.1", K::Unset, ""},
      {"1.2.3", K::Unset, ""},
      {"1.2.3.4.5", K::Unset, ""},
      {"1.2.3.4 ", K::Unset, ""},
      {"", K::Unset, ""},
      {"abc", K::Unset, ""},
      {"::1", K::V6, "::1"},
      {"::", K::V6, "::"},
      {"2001:DB8::1", K::V6, "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", K::V6, "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", K::V6, "2001:db8:0:1:1:1:1:1"},
      {"fe80::1%eth0", K::V6, "fe80::1%eth0"},
      {"fe80::1%", K::Unset, ""},
      {"::ffff:10.91.0.5", K::V6, "::ffff:10.91.0.5"},
      {"::ffff:010.91.0.5", K::Unset, ""},
      {"1:2:3:4:5:6:7:8:9", K::Unset, ""},
      {"1::2::3", K::Unset, ""},
      {"1:2:3:4:5:6:7::8", K::Unset, ""},
      {"12345::", K::Unset, ""},
      {"1:", K::Unset, ""},
      {":1", K::Unset, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = InnerAddr::parse(c.text);
    if (c.kind == K::Unset) {
      EXPECT_FALSE(a.has_value());
      continue;
    }
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->kind(), c.kind);
    EXPECT_EQ(a->str(), c.printed);
    EXPECT_EQ(InnerAddr::parse(a->str()), a);  // the printed form reads back equal
  }
}

TEST(InnerAddr, MappedStaysIPv6AndUnsetPrints) {
  auto m = InnerAddr::parse("::ffff:10.91.0.5");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->is4());
  EXPECT_TRUE(m->is4In6());
  EXPECT_EQ(m->unmap().str(), "10.91.0.5");
  // An unset address prints a readable phrase but becomes an empty text in JSON.
  EXPECT_EQ(InnerAddr().str(), "invalid IP");
  EXPECT_EQ(InnerAddr().jsonText(), "");
}

TEST(InnerAddr, Prefix4) {
  auto net = *InnerAddr::parse("10.91.0.0");
  // Sixteen bits cover the first two numbers: 10.91 matches, 10.92 does not.
  EXPECT_TRUE(InnerAddr::parse("10.91.255.254")->inPrefix4(net, 16));
  EXPECT_FALSE(InnerAddr::parse("10.92.0.1")->inPrefix4(net, 16));
  // A mapped address is not matched by the IPv4 address inside it; unmap() has to come first.
  EXPECT_FALSE(InnerAddr::parse("::ffff:10.91.0.5")->inPrefix4(net, 16));
}

}  // namespace lumaq
