/*
 * Computes and checks the two macs that end a handshake message, and carries cookies from receiver
 * to sender. Both sides derive the same two keys from the receiver's public key, so init comes
 * before anything else. The generator remembers the mac1 it last wrote; the checker seals a cookie
 * against that mac1, and the generator can open the reply only while it still holds it. Until that
 * cookie ages out, addMacs fills mac2 as well.
 */
#include "wireguard/cookie.h"

#include <cstring>

#include "base/wipe.h"

namespace lumaq::wg {

namespace {

Bytes label(const char* s) { return Bytes(reinterpret_cast<const uint8_t*>(s), 8); }

// mac1 key = HASH(LABEL_MAC1 || Spub), cookie key = HASH(LABEL_COOKIE || Spub)
void deriveKeys(const Key& pub, Key& mac1Key, Key& cookieKey) {
  mac1Key.b = hash({label(kLabelMac1), pub});
  cookieKey.b = hash({label(kLabelCookie), pub});
}

// raw must hold at least kMac1FromEnd bytes, or the unsigned subtraction wraps.
Bytes beforeMac1(Bytes raw) { return raw.first(raw.size() - kMac1FromEnd); }
Bytes beforeMac2(Bytes raw) { return raw.first(raw.size() - kMac2FromEnd); }
Bytes mac1Of(Bytes raw) { return raw.subspan(raw.size() - kMac1FromEnd, kMacSize); }
Bytes mac2Of(Bytes raw) { return raw.subspan(raw.size() - kMac2FromEnd, kMacSize); }

// An unset time counts as stale, and so does an age of exactly kCookieRefreshTime.
bool fresh(const std::optional<Duration>& setAt, Duration now) { return setAt && now - *setAt < kCookieRefreshTime; }

}  // namespace

void CookieChecker::init(const Key& ourPublicKey) {
  deriveKeys(ourPublicKey, mac1Key_, cookieKey_);
  secretSetAt_.reset();
}

bool CookieChecker::checkMac1(Bytes raw) const { return equalBytes(mac(mac1Key_, beforeMac1(raw)), mac1Of(raw)); }

bool CookieChecker::checkMac2(Bytes raw, const Endpoint& from, Duration now) {
  // Without a live secret no cookie can match; returning here also keeps a check from making
  // cookieFor replace the secret.
  if (!fresh(secretSetAt_, now)) return false;
  const Mac cookie = cookieFor(from, now);
  return equalBytes(mac(cookie, beforeMac2(raw)), mac2Of(raw));
}

// τ = MAC(Rm, Aip || Aport); the reply carries XAEAD(cookie key, nonce, τ, mac1).
CookieReply CookieChecker::makeReply(Bytes raw, uint32_t receiver, const Endpoint& from, Duration now) {
  Mac cookie = cookieFor(from, now);
  CookieReply r;
  r.receiver = receiver;
  randomFill(r.nonce);
  xseal(cookieKey_, r.nonce, cookie, mac1Of(raw), r.encryptedCookie.data());
  lumaq::wipe(cookie);
  return r;
}

Mac CookieChecker::cookieFor(const Endpoint& from, Duration now) {
  if (!fresh(secretSetAt_, now)) {
    randomFill(secret_.b);
    secretSetAt_ = now;
  }
  const auto bytes = from.cookieBytes();
  // Address and port: 16 + 2 bytes for IPv6, 4 + 2 for IPv4.
  return mac(secret_, Bytes(bytes).first(from.v6 ? 18 : 6));
}

void CookieChecker::wipe() {
  mac1Key_.wipe();
  cookieKey_.wipe();
  secret_.wipe();
  secretSetAt_.reset();
}

void CookieGenerator::init(const Key& peerPublicKey) {
  deriveKeys(peerPublicKey, mac1Key_, cookieKey_);
  cookieSetAt_.reset();
  lastMac1_.reset();
}

void CookieGenerator::addMacs(std::span<uint8_t> raw, Duration now) {
  const Mac m1 = mac(mac1Key_, beforeMac1(raw));
  std::memcpy(raw.data() + raw.size() - kMac1FromEnd, m1.data(), kMacSize);
  lastMac1_ = m1;
  uint8_t* m2 = raw.data() + raw.size() - kMac2FromEnd;
  if (!fresh(cookieSetAt_, now)) {
    std::memset(m2, 0, kMacSize);
    return;
  }
  // Covers the mac1 just written, so that one has to be in place first.
  const Mac mac2 = mac(cookie_, beforeMac2(raw));
  std::memcpy(m2, mac2.data(), kMacSize);
}

std::optional<Drop> CookieGenerator::consumeReply(const CookieReply& reply, Duration now) {
  if (!lastMac1_) return Drop::Unexpected;
  Mac cookie;
  // Opens into a local: a forged reply leaves the current cookie and lastMac1_ untouched, and the
  // genuine one can still be taken.
  if (!xopen(cookieKey_, reply.nonce, reply.encryptedCookie, *lastMac1_, cookie.data())) return Drop::BadTag;
  cookie_ = cookie;
  cookieSetAt_ = now;
  // One reply per message: a second copy of it is not taken.
  lastMac1_.reset();
  lumaq::wipe(cookie);
  return std::nullopt;
}

void CookieGenerator::wipe() {
  mac1Key_.wipe();
  cookieKey_.wipe();
  lumaq::wipe(cookie_);
  cookieSetAt_.reset();
  lastMac1_.reset();
}

}  // namespace lumaq::wg
