/*
 * Wraps libsodium and libb2 behind the calls the protocol needs. hmac is built on the same BLAKE2s
 * as hash, and kdf on hmac, turning one input into up to three keys. seal and open build their
 * nonce from a counter, while xseal and xopen take it whole from the caller. Sealed output is the
 * ciphertext with its tag right behind it, and the opening calls split their input the same way.
 * Output buffers are not checked for size.
 */
#include "wireguard/crypto.h"

#include <blake2.h>
#include <sodium.h>

#include <cstring>

#include "base/wipe.h"

namespace lumaq::wg {

namespace {

constexpr size_t kBlake2sBlock = 64;

// For counter 0x0102 the bytes are four zeros, then 02, 01 and six more zeros.
void nonce96(uint64_t counter, uint8_t out[crypto_aead_chacha20poly1305_IETF_NPUBBYTES]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

}  // namespace

// libsodium must be initialised once before its random source and its
// chosen implementations are used.
void initCrypto() {
  // A function-local static is initialised once even when threads race here; sodium_init gives 1,
  // not an error, if the library was ready already.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

void randomFill(std::span<uint8_t> out) {
  initCrypto();
  randombytes_buf(out.data(), out.size());
}

Key::~Key() { wipe(); }
void Key::wipe() { lumaq::wipe(b); }
bool Key::isZero() const { return sodium_is_zero(b.data(), b.size()) == 1; }
bool operator==(const Key& x, const Key& y) { return sodium_memcmp(x.b.data(), y.b.data(), kKeySize) == 0; }

Hash hash(std::initializer_list<Bytes> parts) {
  blake2s_state s;
  blake2s_init(&s, kHashSize);
  // Nothing separates the parts, so {ab, c} and {a, bc} hash alike.
  for (Bytes p : parts) blake2s_update(&s, p.data(), p.size());
  Hash out;
  blake2s_final(&s, out.data(), out.size());
  return out;
}

Mac mac(Bytes key, Bytes input) {
  Mac out;
  // The output length is one of BLAKE2s's parameters, so this is not the first 16 bytes of a
  // 32-byte MAC.
  blake2s(out.data(), input.data(), key.data(), out.size(), input.size(), key.size());
  return out;
}

Hash hmac(Bytes key, std::initializer_list<Bytes> parts) {
  // HMAC over BLAKE2s, whose block is 64 bytes; a longer key is hashed first.
  Hash shortKey{};
  if (key.size() > kBlake2sBlock) {
    shortKey = hash({key});
    key = shortKey;
  }
  std::array<uint8_t, kBlake2sBlock> ipad{}, opad{};
  // A 32-byte key fills half of each pad; the zeros behind it become plain 0x36 and 0x5c.
  std::memcpy(ipad.data(), key.data(), key.size());
  std::memcpy(opad.data(), key.data(), key.size());
  for (size_t i = 0; i < kBlake2sBlock; ++i) {
    ipad[i] ^= 0x36;
    opad[i] ^= 0x5c;
  }
  blake2s_state s;
  blake2s_init(&s, kHashSize);
  blake2s_update(&s, ipad.data(), ipad.size());
  for (Bytes p : parts) blake2s_update(&s, p.data(), p.size());
  Hash inner;
  blake2s_final(&s, inner.data(), inner.size());
  Hash out = hash({opad, inner});
  lumaq::wipe(ipad);
  lumaq::wipe(opad);
  lumaq::wipe(inner);
  lumaq::wipe(shortKey);
  return out;
}

namespace {

// T0 = HMAC(C, input); Ti = HMAC(T0, T(i-1) || i).
void kdf(Bytes chainingKey, Bytes input, std::initializer_list<Key*> outs) {
  // Both inputs are used up here, before an output is written, so an output may be the very key
  // passed as chainingKey.
  Hash t0 = hmac(chainingKey, {input});
  Hash prev{};
  uint8_t i = 1;
  for (Key* out : outs) {
    const uint8_t n[1] = {i};
    prev = i == 1 ? hmac(t0, {Bytes(n)}) : hmac(t0, {prev, Bytes(n)});
    out->b = prev;
    ++i;
  }
  lumaq::wipe(t0);
  lumaq::wipe(prev);
}

}  // namespace

void kdf1(Bytes c, Bytes input, Key& t1) { kdf(c, input, {&t1}); }
void kdf2(Bytes c, Bytes input, Key& t1, Key& t2) { kdf(c, input, {&t1, &t2}); }
void kdf3(Bytes c, Bytes input, Key& t1, Key& t2, Key& t3) { kdf(c, input, {&t1, &t2, &t3}); }

Key generatePrivateKey() {
  initCrypto();
  Key k;
  randombytes_buf(k.data(), kKeySize);
  // Clamps the scalar for X25519: a first byte of 0xff becomes 0xf8; a last byte of 0xff becomes
  // 0x7f, and one of 0x00 becomes 0x40.
  k.b[0] &= 248;
  k.b[31] = static_cast<uint8_t>((k.b[31] & 127) | 64);
  return k;
}

Key publicKeyOf(const Key& privateKey) {
  Key pub;
  crypto_scalarmult_curve25519_base(pub.data(), privateKey.data());
  return pub;
}

bool dh(const Key& privateKey, const Key& publicKey, Key& shared) {
  return crypto_scalarmult_curve25519(shared.data(), privateKey.data(), publicKey.data()) == 0;
}

void seal(const Key& key, uint64_t counter, Bytes in, Bytes ad, uint8_t* out) {
  uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
  // The counter is the whole nonce, so it must not repeat under one key.
  nonce96(counter, nonce);
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, out + in.size(), nullptr, in.data(), in.size(), ad.data(),
                                                     ad.size(), nullptr, nonce, key.data());
}

bool open(const Key& key, uint64_t counter, Bytes in, Bytes ad, uint8_t* out) {
  // Keeps n from wrapping; exactly kTagSize bytes is an empty message whose tag is still checked.
  if (in.size() < kTagSize) return false;
  uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
  nonce96(counter, nonce);
  const size_t n = in.size() - kTagSize;
  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, in.data(), n, in.data() + n, ad.data(),
                                                            ad.size(), nonce, key.data()) == 0;
}

void xseal(const Key& key, Bytes nonce, Bytes in, Bytes ad, uint8_t* out) {
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out, out + in.size(), nullptr, in.data(), in.size(), ad.data(),
                                                      ad.size(), nullptr, nonce.data(), key.data());
}

bool xopen(const Key& key, Bytes nonce, Bytes in, Bytes ad, uint8_t* out) {
  if (in.size() < kTagSize) return false;
  const size_t n = in.size() - kTagSize;
  return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out, nullptr, in.data(), n, in.data() + n, ad.data(),
                                                             ad.size(), nonce.data(), key.data()) == 0;
}

// sodium_memcmp takes one length for both, so the sizes are compared first.
bool equalBytes(Bytes a, Bytes b) { return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0; }

}  // namespace lumaq::wg
