/*
 * Feeds raw datagrams to the parser and checks which variant it returns, then writes messages and
 * parses them back. The first test covers the choice of type, which depends on the first byte, the
 * reserved bytes and the size together. The second covers field positions, with distinct values so
 * that mixed-up fields do not compare equal.
 */
#include "wireguard/messages.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumaq::wg {

TEST(WgMessages, ParsedOnlyAtTheirExactSizeAndType) {
  // The size checks keep both writes inside the vector for sizes 0 and 1.
  auto datagram = [](uint8_t type, size_t size, uint8_t reserved = 0) {
    std::vector<uint8_t> d(size, 0);
    if (size > 0) d[0] = type;
    if (size > 1) d[1] = reserved;
    return d;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> d;
    int index;  // variant index, -1: refused
  } cases[] = {
      {"initiation", datagram(1, kInitiationSize), 0},
      {"initiation one short", datagram(1, kInitiationSize - 1), -1},
      {"initiation one long", datagram(1, kInitiationSize + 1), -1},
      {"response", datagram(2, kResponseSize), 1},
      {"response at initiation size", datagram(2, kInitiationSize), -1},
      {"cookie reply", datagram(3, kCookieReplySize), 2},
      {"keepalive", datagram(4, kTransportMinSize), 3},
      {"transport below minimum", datagram(4, kTransportMinSize - 1), -1},
      {"reserved byte set", datagram(1, kInitiationSize, 1), -1},
      {"unknown type", datagram(5, 100), -1},
      {"empty", {}, -1},
  };
  for (const auto& c : cases) {
    // A refusal becomes -1, which no variant index here equals, so one comparison covers both
    // outcomes.
    auto m = parseMessage(c.d);
    EXPECT_EQ(m ? static_cast<int>(m->index()) : -1, c.index) << c.name;
  }
}

TEST(WgMessages, RoundTrip) {
  Response r;
  r.sender = 0x01020304;
  r.receiver = 0xa0b0c0d0;
  r.ephemeral.b.fill(7);
  r.mac1.fill(9);
  std::array<uint8_t, kResponseSize> bytes;
  writeResponse(r, bytes);
  EXPECT_EQ(bytes[0], 2);
  EXPECT_EQ(bytes[4], 0x04);  // little endian on the wire
  auto m = parseMessage(bytes);
  ASSERT_TRUE(m);
  const auto& back = std::get<Response>(*m);
  EXPECT_EQ(back.sender, r.sender);
  EXPECT_EQ(back.receiver, r.receiver);
  EXPECT_EQ(back.ephemeral, r.ephemeral);
  EXPECT_EQ(back.mac1, r.mac1);

  // The smallest transport message has a header and a tag but no payload. Its tag stays all zero
  // and still parses, since parsing does not check authenticity.
  std::array<uint8_t, kTransportMinSize> t{};
  writeTransportHeader(42, 0x1122334455667788, t.data());
  auto tm = parseMessage(t);
  ASSERT_TRUE(tm);
  EXPECT_EQ(std::get<Transport>(*tm).receiver, 42u);
  EXPECT_EQ(std::get<Transport>(*tm).counter, 0x1122334455667788u);
  EXPECT_EQ(std::get<Transport>(*tm).encrypted.size(), kTagSize);
}

}  // namespace lumaq::wg
