#pragma once
// The protocol's primitives over libsodium and libb2: HASH and MAC (BLAKE2s),
// HMAC-BLAKE2s and the KDF built on it, X25519, and the two AEADs.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "wireguard/constants.h"

namespace lumaq::wg {

using Bytes = std::span<const uint8_t>;
using Hash = std::array<uint8_t, kHashSize>;
using Mac = std::array<uint8_t, kMacSize>;

// 32 bytes of key material, wiped when dropped or overwritten.
struct Key {
  std::array<uint8_t, kKeySize> b{};

  Key() = default;
  explicit Key(const std::array<uint8_t, kKeySize>& bytes) : b(bytes) {}
  Key(const Key& o) = default;
  Key& operator=(const Key& o) {
    if (this != &o) b = o.b;
    return *this;
  }
  ~Key();
  void wipe();
  bool isZero() const;
  uint8_t* data() { return b.data(); }
  const uint8_t* data() const { return b.data(); }
  operator Bytes() const { return b; }
  friend bool operator==(const Key& x, const Key& y);  // constant time
};

// HASH(a || b || ...): BLAKE2s-256.
Hash hash(std::initializer_list<Bytes> parts);
// MAC(key, input): keyed BLAKE2s with a 16-byte output.
Mac mac(Bytes key, Bytes input);
// HMAC-BLAKE2s(key, a || b || ...).
Hash hmac(Bytes key, std::initializer_list<Bytes> parts);

// The KDF_n of the protocol: n outputs from the chaining key and the input.
void kdf1(Bytes chainingKey, Bytes input, Key& t1);
void kdf2(Bytes chainingKey, Bytes input, Key& t1, Key& t2);
void kdf3(Bytes chainingKey, Bytes input, Key& t1, Key& t2, Key& t3);

// X25519. dh fails (false) when the shared point is all zeros.
Key generatePrivateKey();
Key publicKeyOf(const Key& privateKey);
bool dh(const Key& privateKey, const Key& publicKey, Key& shared);

// ChaCha20-Poly1305 with the protocol's 96-bit nonce (32 zero bits, then the
// counter in little endian). out holds in.size() + kTagSize bytes and may be in.
void seal(const Key& key, uint64_t counter, Bytes in, Bytes ad, uint8_t* out);
// out holds in.size() - kTagSize bytes and may be in. False when forged.
bool open(const Key& key, uint64_t counter, Bytes in, Bytes ad, uint8_t* out);

// XChaCha20-Poly1305, used for cookie replies.
void xseal(const Key& key, Bytes nonce, Bytes in, Bytes ad, uint8_t* out);
bool xopen(const Key& key, Bytes nonce, Bytes in, Bytes ad, uint8_t* out);

// Makes libsodium ready (idempotent, thread-safe); the core calls it once.
void initCrypto();
void randomFill(std::span<uint8_t> out);

// Constant-time equality of two byte strings of the same size.
bool equalBytes(Bytes a, Bytes b);

}  // namespace lumaq::wg
