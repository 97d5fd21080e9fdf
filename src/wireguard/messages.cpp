/*
 * Translates between datagram bytes and message structs, building little-endian integers byte by
 * byte so that host byte order and alignment do not matter. Reader and Writer advance a bare
 * pointer without bounds checks, so the order of their calls is the wire layout. parseMessage
 * therefore checks the size for each type before reading further fields, and the handshake and
 * cookie writers take spans of fixed size.
 */
#include "wireguard/messages.h"

#include <cstring>

namespace lumaq::wg {

namespace {

uint32_t le32(const uint8_t* p) {
  // Each byte is widened before its shift; otherwise it would promote to int, and a top byte of
  // 0x80 or more would reach the sign bit.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint64_t le64(const uint8_t* p) { return uint64_t{le32(p)} | uint64_t{le32(p + 4)} << 32; }

void put32(uint8_t* p, uint32_t v) {
  // The lowest byte goes first: 0x0A0B0C0D is stored as 0D 0C 0B 0A.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put64(uint8_t* p, uint64_t v) {
  put32(p, static_cast<uint32_t>(v));
  put32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Reads fields in order from a datagram whose size was already checked.
struct Reader {
  const uint8_t* p;
  uint32_t u32() {
    uint32_t v = le32(p);
    p += 4;
    return v;
  }
  uint64_t u64() {
    uint64_t v = le64(p);
    p += 8;
    return v;
  }
  template <size_t N>
  void bytes(std::array<uint8_t, N>& out) {
    std::memcpy(out.data(), p, N);
    p += N;
  }
};

struct Writer {
  uint8_t* p;
  void u32(uint32_t v) {
    put32(p, v);
    p += 4;
  }
  template <size_t N>
  void bytes(const std::array<uint8_t, N>& in) {
    std::memcpy(p, in.data(), N);
    p += N;
  }
};

}  // namespace

std::optional<Message> parseMessage(Bytes d) {
  // The type word needs four bytes before any case can check the full size.
  if (d.size() < 4) return std::nullopt;
  Reader r{d.data()};
  // The type is a little-endian word whose upper three bytes are reserved zeros.
  switch (static_cast<MessageType>(r.u32())) {
    case MessageType::Initiation: {
      if (d.size() != kInitiationSize) return std::nullopt;
      Initiation m;
      m.sender = r.u32();
      r.bytes(m.ephemeral.b);
      r.bytes(m.encryptedStatic);
      r.bytes(m.encryptedTimestamp);
      r.bytes(m.mac1);
      r.bytes(m.mac2);
      return m;
    }
    case MessageType::Response: {
      if (d.size() != kResponseSize) return std::nullopt;
      Response m;
      m.sender = r.u32();
      m.receiver = r.u32();
      r.bytes(m.ephemeral.b);
      r.bytes(m.encryptedEmpty);
      r.bytes(m.mac1);
      r.bytes(m.mac2);
      return m;
    }
    case MessageType::CookieReply: {
      if (d.size() != kCookieReplySize) return std::nullopt;
      CookieReply m;
      m.receiver = r.u32();
      r.bytes(m.nonce);
      r.bytes(m.encryptedCookie);
      return m;
    }
    case MessageType::Transport: {
      // Only a minimum applies, since the payload varies: 32 bytes is the header plus the tag of
      // an empty payload.
      if (d.size() < kTransportMinSize) return std::nullopt;
      Transport m;
      m.receiver = r.u32();
      m.counter = r.u64();
      // The datagram's buffer must stay in place and unchanged while this message is in use.
      m.encrypted = d.subspan(kTransportHeaderSize);
      return m;
    }
  }
  // A non-zero reserved byte also ends here: 01 01 00 00 reads as 257, which matches no type.
  return std::nullopt;
}

// The macs are copied as they stand in m. With 148 bytes in all, mac1 starts at byte 116 and mac2
// at 132.
void writeInitiation(const Initiation& m, std::span<uint8_t, kInitiationSize> out) {
  Writer w{out.data()};
  w.u32(static_cast<uint32_t>(MessageType::Initiation));
  w.u32(m.sender);
  w.bytes(m.ephemeral.b);
  w.bytes(m.encryptedStatic);
  w.bytes(m.encryptedTimestamp);
  w.bytes(m.mac1);
  w.bytes(m.mac2);
}

void writeResponse(const Response& m, std::span<uint8_t, kResponseSize> out) {
  Writer w{out.data()};
  w.u32(static_cast<uint32_t>(MessageType::Response));
  w.u32(m.sender);
  w.u32(m.receiver);
  w.bytes(m.ephemeral.b);
  w.bytes(m.encryptedEmpty);
  w.bytes(m.mac1);
  w.bytes(m.mac2);
}

void writeCookieReply(const CookieReply& m, std::span<uint8_t, kCookieReplySize> out) {
  Writer w{out.data()};
  w.u32(static_cast<uint32_t>(MessageType::CookieReply));
  w.u32(m.receiver);
  w.bytes(m.nonce);
  w.bytes(m.encryptedCookie);
}

// The caller must provide 16 writable bytes at out, as a raw pointer carries no size to check.
void writeTransportHeader(uint32_t receiver, uint64_t counter, uint8_t* out) {
  put32(out, static_cast<uint32_t>(MessageType::Transport));
  put32(out + 4, receiver);
  put64(out + 8, counter);
}

}  // namespace lumaq::wg
