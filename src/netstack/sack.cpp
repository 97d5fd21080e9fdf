/*
 * Reads and writes SACK options in raw IPv4 packets and does the range arithmetic behind them.
 * Outgoing segments are copied with an option appended; arriving ones are parsed into their ends
 * and blocks. The packet functions keep no state: each parses through readOnly and turns down what
 * does not fit, leaving `out` as it was. HeldRanges turns sorted segments into the blocks to send,
 * while Scoreboard gathers the blocks received and answers what is lost or held.
 */
#include "netstack/sack.h"

#include <algorithm>

#include "netstack/tcp_header.h"

namespace lumaq::netstack {

namespace {

constexpr uint8_t kOptionSackPermitted = 4;
constexpr uint8_t kOptionSack = 5;
constexpr size_t kSackBlockBytes = 8;
constexpr size_t kMaxHeader = 60;
constexpr uint8_t kFin = 0x01;
constexpr uint8_t kRst = 0x04;
constexpr size_t kIpLengthOffset = 2;
constexpr size_t kIpChecksumOffset = 10;
constexpr size_t kDataOffset = 12;

// Sequence numbers compare within half their space of each other.
bool before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

// segmentOf serves rewriting too; these only read.
std::optional<tcp::Segment> readOnly(std::span<const uint8_t> packet) {
  auto s = tcp::segmentOf({const_cast<uint8_t*>(packet.data()), packet.size()});
  // The IP length must match the span exactly: appendOptions puts its bytes at the packet's end,
  // which has to be the header's end too, not padding after it.
  if (!s || tcp::word(&s->ip[kIpLengthOffset]) != packet.size()) return std::nullopt;
  return s;
}

bool hasOption(const tcp::Segment& s, uint8_t wanted) {
  bool found = false;
  const bool wellFormed = tcp::forEachOption(s, [&](uint8_t kind, auto) { found |= kind == wanted; });
  // A malformed list counts as not having the option, even if it was seen before the fault.
  // Callers that need it absent therefore check the list's form as well.
  return wellFormed && found;
}

bool isPureAck(const tcp::Segment& s) {
  const uint8_t flags = s.tcp[tcp::kFlagsOffset];
  return s.tcp.size() == s.header && (flags & tcp::kAck) != 0 && (flags & (tcp::kSyn | kFin | kRst)) == 0;
}

SegmentEnds endsOf(const tcp::Segment& s) {
  SegmentEnds e{};
  std::copy_n(&s.ip[12], 4, e.source.begin());
  std::copy_n(&s.ip[16], 4, e.destination.begin());
  e.sourcePort = tcp::word(&s.tcp[0]);
  e.destinationPort = tcp::word(&s.tcp[2]);
  return e;
}

// Copies a segment without payload into `out` with `options` (a multiple of four bytes) after its own, its
// lengths and both checksums mended.
void appendOptions(std::span<const uint8_t> packet, const tcp::Segment& s, std::span<const uint8_t> options,
                   std::vector<uint8_t>& out) {
  out.assign(packet.begin(), packet.end());
  out.insert(out.end(), options.begin(), options.end());
  uint8_t* ip = out.data();
  uint8_t* tcp = ip + s.ipHeader;
  const auto ipLength = static_cast<uint16_t>(out.size());
  // Mending takes the old word and the new one, so the checksum goes first, while the old length
  // is still in place.
  tcp::mendChecksum(&ip[kIpChecksumOffset], tcp::word(&ip[kIpLengthOffset]), ipLength);
  tcp::putWord(&ip[kIpLengthOffset], ipLength);
  uint8_t* sum = &tcp[tcp::kChecksumOffset];
  const uint16_t offsetWord = tcp::word(&tcp[kDataOffset]);
  // The header's length sits in the upper four bits, in 32-bit words: 12 bytes of options add 3 <<
  // 4, so 0x50 (20 bytes) becomes 0x80 (32). Callers keep the header within 60 bytes, or this
  // would overflow.
  tcp[kDataOffset] = static_cast<uint8_t>(tcp[kDataOffset] + ((options.size() / 4) << 4));
  tcp::mendChecksum(sum, offsetWord, tcp::word(&tcp[kDataOffset]));
  // The pseudo-header's TCP length, then the options' words, which were zero before they existed.
  const size_t grown = s.header + options.size();
  tcp::mendChecksum(sum, static_cast<uint16_t>(s.header), static_cast<uint16_t>(grown));
  for (size_t at = s.header; at < grown; at += 2) tcp::mendChecksum(sum, 0, tcp::word(&tcp[at]));
}

}  // namespace

// Slot 0 holds the range still growing; a gap moves it to the next free slot. Fed [100,200),
// [200,300), [500,600) and [800,900), it yields [800,900), [100,300), [500,600). Once the slots
// are full, a range that closes is dropped, so the highest and the lowest ones remain.
void HeldRanges::add(uint32_t left, uint32_t right) {
  SackBlock& range = out_[0];
  if (open_ && !before(range.right, left)) {
    if (before(range.right, right)) range.right = right;
    return;
  }
  if (open_ && count_ + 1 < out_.size()) out_[++count_] = range;
  range = {left, right};
  open_ = true;
}

std::span<const SackBlock> HeldRanges::blocks() { return std::span(out_).first(open_ ? count_ + 1 : 0); }

void Scoreboard::add(std::span<const SackBlock> blocks, uint32_t acked, uint32_t sent) {
  std::erase_if(ranges_, [&](const SackBlock& r) { return !before(acked, r.right); });
  for (SackBlock b : blocks) {
    // Skips blocks that are empty or reversed, that end at or below the cumulative ACK, or that
    // claim bytes never sent. One that ends exactly at `sent` counts.
    if (!before(b.left, b.right) || !before(acked, b.right) || before(sent, b.right)) continue;
    if (before(b.left, acked)) b.left = acked;
    // Merged with every range it overlaps or touches, then put in order.
    auto it = ranges_.begin();
    while (it != ranges_.end() && before(it->right, b.left)) ++it;
    // The block grows as it swallows ranges, so it can bridge two: with [100,200) and [300,400)
    // kept, [200,300) leaves the single range [100,400). Afterwards `it` is where the result
    // belongs in order.
    while (it != ranges_.end() && !before(b.right, it->left)) {
      if (before(it->left, b.left)) b.left = it->left;
      if (before(b.right, it->right)) b.right = it->right;
      it = ranges_.erase(it);
    }
    ranges_.insert(it, b);
  }
  if (ranges_.size() > kMostRanges) ranges_.resize(kMostRanges);
}

// With `heldPast` 3000 and the ranges [2000,3000) and [4000,6000), the segment [1000,2000) is
// lost, as 3000 bytes are held above it; [3000,4000) is not yet, with only 2000. A `heldPast` of
// zero would make every segment not held count as lost.
bool Scoreboard::lost(uint32_t left, uint32_t right, uint32_t heldPast) const {
  uint32_t above = 0;
  for (const SackBlock& r : ranges_) {
    if (before(r.left, right) && before(left, r.right)) return false;  // held, wholly or in part
    if (!before(r.left, right)) above += r.right - r.left;
  }
  return above >= heldPast;
}

uint32_t Scoreboard::heldFrom(uint32_t from) const {
  uint32_t held = 0;
  for (const SackBlock& r : ranges_) {
    // A range that straddles `from` counts only from there: [1000,3000) gives 1000 bytes from 2000
    // on.
    if (before(from, r.right)) held += r.right - (before(r.left, from) ? from : r.left);
  }
  return held;
}

std::optional<SackedAck> sackedAck(std::span<const uint8_t> packet) {
  auto s = readOnly(packet);
  if (!s || !isPureAck(*s)) return std::nullopt;
  SackedAck out{endsOf(*s), {}, 0};
  const bool wellFormed = tcp::forEachOption(*s, [&](uint8_t kind, std::span<const uint8_t> option) {
    if (kind != kOptionSack) return;
    // The blocks follow the kind and length bytes: an option of 18 bytes has them at 2 and 10. A
    // cut-off block at the end, or more than `out` can hold, is left out.
    for (size_t at = 2; at + kSackBlockBytes <= option.size() && out.count < out.blocks.size(); at += kSackBlockBytes)
      out.blocks[out.count++] = {tcp::word32(&option[at]), tcp::word32(&option[at + 4])};
  });
  if (!wellFormed || out.count == 0) return std::nullopt;
  return out;
}

bool offerSack(std::span<const uint8_t> packet, std::vector<uint8_t>& out) {
  // The NOPs fill the two-byte option up to four, since the header's length counts whole 32-bit
  // words.
  static constexpr std::array<uint8_t, 4> kPermitted = {tcp::kOptionNop, tcp::kOptionNop, kOptionSackPermitted, 2};
  auto s = readOnly(packet);
  if (!s || (s->tcp[tcp::kFlagsOffset] & (tcp::kSyn | tcp::kAck)) != tcp::kSyn) return false;
  if (s->tcp.size() != s->header || s->header + kPermitted.size() > kMaxHeader) return false;
  // The second walk is needed because hasOption also says false for a malformed list, after which
  // an appended option might not be read.
  if (hasOption(*s, kOptionSackPermitted) || !tcp::forEachOption(*s, [](uint8_t, auto) {})) return false;
  appendOptions(packet, *s, kPermitted, out);
  return true;
}

std::optional<SegmentEnds> sackPermittingSynAck(std::span<const uint8_t> packet) {
  auto s = readOnly(packet);
  if (!s || (s->tcp[tcp::kFlagsOffset] & (tcp::kSyn | tcp::kAck)) != (tcp::kSyn | tcp::kAck)) return std::nullopt;
  if (!hasOption(*s, kOptionSackPermitted)) return std::nullopt;
  return endsOf(*s);
}

std::optional<SegmentEnds> pureAck(std::span<const uint8_t> packet) {
  auto s = readOnly(packet);
  if (!s || !isPureAck(*s)) return std::nullopt;
  return endsOf(*s);
}

bool addSackBlocks(std::span<const uint8_t> packet, std::span<const SackBlock> blocks, std::vector<uint8_t>& out) {
  auto s = readOnly(packet);
  if (!s || !isPureAck(*s)) return false;
  if (!tcp::forEachOption(*s, [](uint8_t, auto) {}) || hasOption(*s, kOptionSack)) return false;
  // Two NOPs keep the blocks on 32-bit boundaries, as senders lay them out.
  const size_t room = kMaxHeader - s->header;
  // A bare 20-byte header has room for (40 - 4) / 8 = 4 blocks; one with 12 bytes of options for
  // 3. The test for less than 4 keeps the unsigned subtraction from wrapping.
  const size_t count = std::min(blocks.size(), room < 4 ? 0 : (room - 4) / kSackBlockBytes);
  if (count == 0) return false;
  std::array<uint8_t, 4 + 4 * kSackBlockBytes> option{};
  option[0] = tcp::kOptionNop;
  option[1] = tcp::kOptionNop;
  option[2] = kOptionSack;
  // Counts the kind and length bytes but not the NOPs, which are options of their own: two blocks
  // make 18.
  option[3] = static_cast<uint8_t>(2 + count * kSackBlockBytes);
  for (size_t i = 0; i < count; ++i) {
    uint8_t* b = &option[4 + i * kSackBlockBytes];
    tcp::putWord32(b, blocks[i].left);
    tcp::putWord32(b + 4, blocks[i].right);
  }
  appendOptions(packet, *s, std::span(option).first(4 + count * kSackBlockBytes), out);
  return true;
}

}  // namespace lumaq::netstack
