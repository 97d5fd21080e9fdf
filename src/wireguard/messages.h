#pragma once
// The four messages on the wire. A datagram is parsed into one of them, by
// type and exact size, before any cryptography touches it.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "wireguard/constants.h"
#include "wireguard/crypto.h"

namespace lumaq::wg {

enum class MessageType : uint32_t { Initiation = 1, Response = 2, CookieReply = 3, Transport = 4 };

inline constexpr size_t kEncryptedStaticSize = kKeySize + kTagSize;
inline constexpr size_t kEncryptedTimestampSize = kTai64nSize + kTagSize;
inline constexpr size_t kEncryptedEmptySize = kTagSize;
inline constexpr size_t kEncryptedCookieSize = kMacSize + kTagSize;

// type and reserved (4), sender (4), ephemeral, static, timestamp, mac1, mac2
inline constexpr size_t kInitiationSize =
    4 + 4 + kKeySize + kEncryptedStaticSize + kEncryptedTimestampSize + 2 * kMacSize;
// type and reserved (4), sender (4), receiver (4), ephemeral, empty, mac1, mac2
inline constexpr size_t kResponseSize = 4 + 4 + 4 + kKeySize + kEncryptedEmptySize + 2 * kMacSize;
// type and reserved (4), receiver (4), nonce, cookie
inline constexpr size_t kCookieReplySize = 4 + 4 + kCookieNonceSize + kEncryptedCookieSize;
// type and reserved (4), receiver (4), counter (8)
inline constexpr size_t kTransportHeaderSize = 4 + 4 + 8;
inline constexpr size_t kTransportMinSize = kTransportHeaderSize + kTagSize;
static_assert(kInitiationSize == 148);
static_assert(kResponseSize == 92);
static_assert(kCookieReplySize == 64);
static_assert(kTransportHeaderSize == 16 && kTransportMinSize == 32);

// A handshake message ends with mac1 and mac2; mac1 covers what is before it,
// mac2 covers mac1 as well.
inline constexpr size_t kMac1FromEnd = 2 * kMacSize;
inline constexpr size_t kMac2FromEnd = kMacSize;

struct Initiation {
  uint32_t sender = 0;
  Key ephemeral;
  std::array<uint8_t, kEncryptedStaticSize> encryptedStatic{};
  std::array<uint8_t, kEncryptedTimestampSize> encryptedTimestamp{};
  Mac mac1{}, mac2{};
};

struct Response {
  uint32_t sender = 0;
  uint32_t receiver = 0;
  Key ephemeral;
  std::array<uint8_t, kEncryptedEmptySize> encryptedEmpty{};
  Mac mac1{}, mac2{};
};

struct CookieReply {
  uint32_t receiver = 0;
  std::array<uint8_t, kCookieNonceSize> nonce{};
  std::array<uint8_t, kEncryptedCookieSize> encryptedCookie{};
};

// A view into the datagram: the payload stays where it arrived.
struct Transport {
  uint32_t receiver = 0;
  uint64_t counter = 0;
  Bytes encrypted;  // inner packet and tag
};

using Message = std::variant<Initiation, Response, CookieReply, Transport>;

// nullopt for anything that is not exactly one well-formed message.
std::optional<Message> parseMessage(Bytes datagram);

void writeInitiation(const Initiation& m, std::span<uint8_t, kInitiationSize> out);
void writeResponse(const Response& m, std::span<uint8_t, kResponseSize> out);
void writeCookieReply(const CookieReply& m, std::span<uint8_t, kCookieReplySize> out);
void writeTransportHeader(uint32_t receiver, uint64_t counter, uint8_t* out);

}  // namespace lumaq::wg
