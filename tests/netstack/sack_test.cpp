#include "netstack/sack.h"

#include <gtest/gtest.h>

#include <vector>

#include "tcp_segment.h"

namespace lumaq::netstack {
namespace {

using namespace test;

const std::vector<uint8_t> kMssScale = {2, 4, 0x05, 0x64, 1, 3, 3, 6};  // what lwIP puts in its SYNs
// Two NOPs pad the two-byte option to four, because the TCP header length counts in words of four
// bytes.
const std::vector<uint8_t> kSackPermitted = {1, 1, 4, 2};

// The packet is whole and sound: lengths and both checksums agree with its bytes.
void expectSound(const std::vector<uint8_t>& p) {
  EXPECT_EQ(size_t(p[2] << 8 | p[3]), p.size());
  EXPECT_EQ(ipSum(p), 0xffff) << "the IP header checksum no longer matches";
  EXPECT_EQ(tcpSum(p), 0xffff) << "the TCP checksum no longer matches";
}

TEST(NetstackSack, OurSynsOfferItAndTheSynAckSaysWhetherThePeerAgrees) {
  std::vector<uint8_t> out;
  const auto syn = segment(kSyn, kMssScale);
  ASSERT_TRUE(offerSack(syn, out));
  expectSound(out);
  // Comparing whole packets also covers the lengths and checksums, since segment() computes them
  // afresh for the longer header.
  EXPECT_EQ(out, segment(kSyn, cat(kMssScale, kSackPermitted))) << "exactly the option added";

  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
  };
  // Each packet departs from an acceptable SYN in one respect. Forty bytes of NOPs fill the
  // options completely, as a TCP header holds at most 60 bytes, and the malformed option states a
  // length of 0, which would never lead on to a next option.
  const Case refused[] = {
      {"a SYN-ACK", segment(kSyn | kAck, kMssScale)},
      {"an ACK", segment(kAck, {})},
      {"a SYN with payload", segment(kSyn, kMssScale, 6, {1, 2, 3, 4})},
      {"a SYN that offers it already", segment(kSyn, cat(kMssScale, kSackPermitted))},
      {"a SYN with no room left", segment(kSyn, std::vector<uint8_t>(40, 1))},
      {"a SYN with a malformed option", segment(kSyn, {2, 0, 0, 0})},
      {"not TCP", segment(kSyn, kMssScale, 17)},
  };
  for (const Case& c : refused) EXPECT_FALSE(offerSack(c.packet, out)) << c.name;

  const auto agreed = sackPermittingSynAck(segment(kSyn | kAck, cat(kMssScale, kSackPermitted)));
  ASSERT_TRUE(agreed);
  EXPECT_EQ(agreed->sourcePort, 0xc001);
  EXPECT_EQ(agreed->destinationPort, 80);
  EXPECT_EQ(agreed->source, (std::array<uint8_t, 4>{10, 77, 0, 1}));
  EXPECT_FALSE(sackPermittingSynAck(segment(kSyn | kAck, kMssScale))) << "not agreed";
  EXPECT_FALSE(sackPermittingSynAck(segment(kSyn, cat(kMssScale, kSackPermitted)))) << "a SYN, not its answer";
}

TEST(NetstackSack, PureAcksCarryAsManyBlocksAsFit) {
  const std::vector<SackBlock> blocks = {{1000, 2000}, {3000, 4000}, {5000, 6000}, {7000, 8000}};
  std::vector<uint8_t> out;
  ASSERT_TRUE(addSackBlocks(segment(kAck, {}), blocks, out));
  expectSound(out);
  // The expected option is built by hand: two NOPs for alignment, kind 5, and a length of 34,
  // which is 2 bytes of kind and length plus 4 blocks of 8.
  std::vector<uint8_t> option = {1, 1, 5, 34};
  for (const SackBlock& b : blocks)
    for (uint32_t v : {b.left, b.right})
      option.insert(option.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
  EXPECT_EQ(out, segment(kAck, option));

  // A header with twelve bytes of options already has room for three blocks.
  ASSERT_TRUE(addSackBlocks(segment(kAck, std::vector<uint8_t>(12, 1)), blocks, out));
  expectSound(out);
  // 20 fixed bytes, 12 of earlier options and 28 of new ones (two NOPs, kind, length, three
  // blocks) make 60 bytes, or 15 words, the most this four-bit field can state.
  EXPECT_EQ(out[kIpHeader + 12] >> 4, 15);
  // The length byte follows the fixed header, the 12 old option bytes, two NOPs and the kind; 26
  // means three blocks.
  EXPECT_EQ(out[kIpHeader + 20 + 12 + 3], 2 + 3 * 8);

  EXPECT_TRUE(pureAck(segment(kAck, {})));
  // Refused in turn for a payload, a FIN, a SYN, a missing ACK flag, and options that leave no
  // room for even one block.
  for (const auto& p : {segment(kAck, {}, 6, {1}), segment(kAck | kFin, {}), segment(kSyn | kAck, {}), segment(0, {}),
                        segment(kAck, std::vector<uint8_t>(40, 1))}) {
    EXPECT_FALSE(addSackBlocks(p, blocks, out));
  }
  EXPECT_FALSE(pureAck(segment(kAck, {}, 6, {1}))) << "it carries data";
  EXPECT_FALSE(addSackBlocks(segment(kAck, {}), {}, out)) << "nothing to say";
}

TEST(NetstackSack, TheHighestRangeComesFirstThenTheLowest) {
  struct Case {
    const char* name;
    std::vector<SackBlock> segments;  // as lwIP holds them, in sequence order
    std::vector<std::pair<uint32_t, uint32_t>> blocks;
  };
  // In the wrap case the first two segments join into 0xffffff00 to 0x50, and 0x100 counts as
  // higher than that range although its number is smaller.
  const Case cases[] = {
      {"nothing held", {}, {}},
      {"one segment", {{100, 200}}, {{100, 200}}},
      {"adjacent segments make one range", {{100, 200}, {200, 300}, {300, 350}}, {{100, 350}}},
      {"two ranges", {{100, 200}, {300, 400}}, {{300, 400}, {100, 200}}},
      {"more ranges than fit: the lowest three and the highest",
       {{100, 200}, {300, 400}, {500, 600}, {700, 800}, {900, 1000}, {1100, 1200}},
       {{1100, 1200}, {100, 200}, {300, 400}, {500, 600}}},
      {"across the wrap of sequence numbers",
       {{0xffffff00, 0xffffffff}, {0xffffffff, 0x50}, {0x100, 0x200}},
       {{0x100, 0x200}, {0xffffff00, 0x50}}},
  };
  for (const Case& c : cases) {
    HeldRanges held;
    // Segments go in one at a time in sequence order, so a range grows when the next segment
    // starts where it ends.
    for (const SackBlock& s : c.segments) held.add(s.left, s.right);
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (const SackBlock& b : held.blocks()) got.emplace_back(b.left, b.right);
    EXPECT_EQ(got, c.blocks) << c.name;
  }
}

// The blocks a pure ACK carries come back as they were sent, for the sender's scoreboard.
TEST(NetstackSack, TheBlocksOfAnAckAreReadBack) {
  // The second block crosses the wrap and covers 32 bytes; its right edge being the smaller number
  // must not make the reader drop it.
  const std::vector<SackBlock> blocks = {{1000, 2000}, {0xfffffff0, 0x10}};
  std::vector<uint8_t> withBlocks;
  ASSERT_TRUE(addSackBlocks(segment(kAck, {}), blocks, withBlocks));
  auto read = sackedAck(withBlocks);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->count, blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(read->blocks[i].left, blocks[i].left);
    EXPECT_EQ(read->blocks[i].right, blocks[i].right);
  }
  EXPECT_FALSE(sackedAck(segment(kAck, {}))) << "no blocks";
  // The option is well formed, with length 10 for a single block from 1 to 2, so the payload byte
  // is the reason for the refusal.
  EXPECT_FALSE(sackedAck(segment(kAck, {1, 1, 5, 10, 0, 0, 0, 1, 0, 0, 0, 2}, 6, {1}))) << "it carries data";
}

TEST(NetstackSack, TheScoreboardDeemsASegmentLostWithEnoughHeldAboveIt) {
  struct Case {
    const char* name;
    std::vector<std::vector<SackBlock>> acks;  // the blocks of each ACK in turn
    uint32_t acked;                            // the cumulative ACK of the last
    SackBlock segment;
    bool lost;
    uint32_t heldFrom;  // what is held from the segment's start on
  };
  constexpr uint32_t kHeldPast = 300;
  constexpr uint32_t kSent = 0x10000;
  const Case cases[] = {
      {"nothing held above", {}, 100, {100, 200}, false, 0},
      {"enough held above", {{{200, 500}}}, 100, {100, 200}, true, 300},
      {"not enough above", {{{200, 450}}}, 100, {100, 200}, false, 250},
      {"ranges of several ACKs add up", {{{200, 300}}, {{400, 500}}, {{600, 700}}}, 100, {100, 200}, true, 300},
      {"overlapping blocks count once", {{{200, 400}}, {{250, 450}}}, 100, {100, 200}, false, 250},
      {"held itself", {{{100, 600}}}, 50, {100, 200}, false, 500},
      {"held in part", {{{150, 600}}}, 50, {100, 200}, false, 450},
      {"what lies below the ACK is forgotten", {{{200, 500}}, {}}, 400, {500, 600}, false, 0},
      {"across the wrap of sequence numbers", {{{0x10, 0x200}}}, 0xfffffff0, {0xfffffff0, 0x10}, true, 0x1f0},
      {"a block past what was sent is ignored", {{{200, 100 + kSent + 1}}}, 100, {100, 200}, false, 0},
  };
  for (const Case& c : cases) {
    Scoreboard board;
    for (const auto& blocks : c.acks) board.add(blocks, c.acked, c.acked + kSent);
    EXPECT_EQ(board.lost(c.segment.left, c.segment.right, kHeldPast), c.lost) << c.name;
    EXPECT_EQ(board.heldFrom(c.segment.left), c.heldFrom) << c.name;
  }
  // Past its most ranges it forgets the highest: the lowest hole keeps what is held right above it.
  Scoreboard board;
  for (uint32_t i = 0; i < Scoreboard::kMostRanges + 4; ++i)
    board.add(std::vector<SackBlock>{{1000 + i * 200, 1100 + i * 200}}, 0, kSent);
  EXPECT_TRUE(board.lost(900, 1000, 3 * 100));
  EXPECT_FALSE(board.lost(900, 1000, (Scoreboard::kMostRanges + 1) * 100));
  EXPECT_EQ(board.heldFrom(1050), 50 + (Scoreboard::kMostRanges - 1) * 100);  // from within a range
}

}  // namespace
}  // namespace lumaq::netstack
