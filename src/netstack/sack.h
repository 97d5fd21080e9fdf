#pragma once
// Selective acknowledgements (RFC 2018) for what our connections receive. lwIP, as built, neither offers SACK
// nor sends the blocks, so after a loss the sender learns of one hole per round trip: over a far node with a
// window of megabytes, a burst of losses stalls a download for seconds. The interface offers SACK in each SYN
// that opens a connection and, where the peer agreed, adds to each pure ACK the ranges lwIP holds out of
// order. What the peer holds past a loss of ours, as its ACKs report it, lets a connection resend every segment
// lost from a window at once (see Scoreboard) instead of one a round trip.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lumaq::netstack {

inline constexpr size_t kMostSackBlocks = 4;  // what a header without other options has room for

struct SackBlock {
  uint32_t left;   // the first sequence number held
  uint32_t right;  // the one after the last
};

// The SACK blocks for what a receiver holds out of order, fed its segments in sequence order: the highest range
// first, which holds the segment that came last as a rule (RFC 2018 asks for that one first), then the lowest
// ranges, the holes the sender is to fill next.
class HeldRanges {
 public:
  void add(uint32_t left, uint32_t right);
  std::span<const SackBlock> blocks();

 private:
  std::array<SackBlock, kMostSackBlocks> out_{};
  size_t count_ = 0;  // ranges closed so far in out_[1...], and whether out_[0] holds the open one
  bool open_ = false;
};

// The ranges past the cumulative ACK that the peer reported holding, merged, the lowest first: a sender's
// scoreboard (RFC 6675), kept while it recovers from a loss. It keeps at most kMostRanges; beyond that it
// forgets the highest, which only makes it deem fewer segments lost.
class Scoreboard {
 public:
  static constexpr size_t kMostRanges = 16;

  // The blocks of an ACK whose cumulative acknowledgement is `acked`, to a sender that has sent everything
  // before `sent`; what lies below `acked` is forgotten, and a block that reaches past `sent` is ignored.
  void add(std::span<const SackBlock> blocks, uint32_t acked, uint32_t sent);
  // Whether the segment [left, right) is lost: the peer does not hold it, and holds at least `heldPast`
  // bytes above it (three segments' worth, as three duplicate ACKs would say).
  bool lost(uint32_t left, uint32_t right, uint32_t heldPast) const;
  // How many bytes from `from` on the peer reported holding.
  uint32_t heldFrom(uint32_t from) const;
  bool empty() const { return ranges_.empty(); }
  void clear() { ranges_.clear(); }

 private:
  std::vector<SackBlock> ranges_;  // disjoint, not adjacent, in sequence order
};

// Copies a SYN that opens a connection (no ACK, no payload) into `out` with the SACK-permitted option added
// after its other options, headers and checksums mended; false when it is no such segment or has no room.
bool offerSack(std::span<const uint8_t> packet, std::vector<uint8_t>& out);

// Whose a segment is: its addresses (network order) and ports.
struct SegmentEnds {
  std::array<uint8_t, 4> source;
  std::array<uint8_t, 4> destination;
  uint16_t sourcePort;
  uint16_t destinationPort;
};
// The ends of a SYN-ACK that permits SACK, of a pure ACK (no payload, no SYN, FIN or RST); nullopt for
// any other segment.
std::optional<SegmentEnds> sackPermittingSynAck(std::span<const uint8_t> packet);
std::optional<SegmentEnds> pureAck(std::span<const uint8_t> packet);
// The ends and SACK blocks of a pure ACK; nullopt for any other segment, or one without blocks.
struct SackedAck {
  SegmentEnds ends;
  std::array<SackBlock, kMostSackBlocks> blocks;
  size_t count;
};
std::optional<SackedAck> sackedAck(std::span<const uint8_t> packet);

// Copies a pure ACK (no payload, no SYN, FIN or RST) into `out` with a SACK option of as many of the blocks, in
// their order, as its header has room for; false when it is no such segment, nothing fits or `blocks` is empty.
bool addSackBlocks(std::span<const uint8_t> packet, std::span<const SackBlock> blocks, std::vector<uint8_t>& out);

}  // namespace lumaq::netstack
