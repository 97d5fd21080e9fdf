#pragma once
// Cookies, the protocol's defence against handshake floods. Every handshake
// message carries mac1 (keyed by the receiver's public key); under load a
// responder also demands mac2, keyed by a cookie bound to the sender's
// address, which it hands out in an encrypted cookie reply.
#include <optional>

#include "wireguard/constants.h"
#include "wireguard/crypto.h"
#include "wireguard/drop.h"
#include "wireguard/endpoint.h"
#include "wireguard/messages.h"

namespace lumaq::wg {

// The responder's side: checks the macs of messages sent to us and makes
// cookie replies. The secret behind the cookies is replaced every two minutes.
class CookieChecker {
 public:
  void init(const Key& ourPublicKey);
  // raw is a whole initiation or response.
  bool checkMac1(Bytes raw) const;
  bool checkMac2(Bytes raw, const Endpoint& from, Duration now);
  CookieReply makeReply(Bytes raw, uint32_t receiver, const Endpoint& from, Duration now);
  void wipe();

 private:
  Mac cookieFor(const Endpoint& from, Duration now);

  Key mac1Key_;
  Key cookieKey_;
  Key secret_;
  std::optional<Duration> secretSetAt_;
};

// The initiator's side, one per peer: adds mac1 and, while a cookie from the
// peer is fresh, mac2; takes the peer's cookie replies.
class CookieGenerator {
 public:
  CookieGenerator() = default;
  CookieGenerator(const CookieGenerator&) = delete;
  CookieGenerator& operator=(const CookieGenerator&) = delete;
  ~CookieGenerator() { wipe(); }
  void init(const Key& peerPublicKey);
  // raw is a whole message whose last 32 bytes are filled in here.
  void addMacs(std::span<uint8_t> raw, Duration now);
  // Why a reply was not taken: it answers no message of ours still waiting
  // for one, or it is forged.
  std::optional<Drop> consumeReply(const CookieReply& reply, Duration now);
  void wipe();

 private:
  Key mac1Key_;
  Key cookieKey_;
  Mac cookie_{};
  std::optional<Duration> cookieSetAt_;
  std::optional<Mac> lastMac1_;
};

}  // namespace lumaq::wg
