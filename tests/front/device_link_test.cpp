/*
 * Tests the check on the text of invitation addresses and the building of a device link from a
 * key, such an address and a node list. An accepted address must print back exactly as it was
 * given. The second test sends a link through its text form and the parser and compares the result
 * with the inputs.
 */
#include "front/device_link.h"

#include <gtest/gtest.h>

namespace lumaq::front {
namespace {

TEST(DeviceLink, InvitationAddress) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"10.91.255.254", true},     {"10.91.0.0", true},
      {"10.91.0.5", true},         {"10.92.0.1", false},
      {"10.90.255.255", false},    {"11.91.0.1", false},
      {"::ffff:10.91.0.5", false}, {"::ffff:a5b:5", false},
      {"fe80::1%eth0", false},     {"", false},
      {"10.91.0.05", false},       {"10.91.1", false},
      {" 10.91.0.1", false},       {"10.91.0.1/32", false},
      {"example.com", false},
  };
  for (const auto& c : cases) {
    auto a = invitationAddress(c.text);
    EXPECT_EQ(a.has_value(), c.ok) << c.text;
    if (a) {
      EXPECT_EQ(a->str(), c.text);
    }
  }
}

TEST(DeviceLink, LinkParsesBack) {
  std::vector<invite::Node> nodes = {
      {.Endpoint = "127.0.0.1:51820",
       .PublicKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
       .IP = *InnerAddr::parse("10.90.0.1")},
      {.Endpoint = "[::1]:51821",
       .PublicKey = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA=",
       .IP = *InnerAddr::parse("10.90.0.2")},
  };
  const std::string key = "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCA=";
  auto ip = invitationAddress("10.91.3.4");
  ASSERT_TRUE(ip);
  auto parsed = invite::Parse(invite::String(deviceLinkFor(key, *ip, nodes)));
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->Version, 1);
  EXPECT_EQ(parsed->Key, key);
  EXPECT_EQ(parsed->IP, *ip);
  EXPECT_EQ(parsed->Nodes, nodes);
}

}  // namespace
}  // namespace lumaq::front
