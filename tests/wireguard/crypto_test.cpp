/*
 * Checks the protocol's hash, keyed hashes, key derivation, key agreement and sealing, each called
 * directly. Deterministic functions are held to fixed values made from known inputs. Keys drawn at
 * random have no fixed answer, so those tests check relations instead: both sides agree, what was
 * sealed opens again, and a changed input is refused.
 */
#include "wireguard/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "base/random.h"
#include "wireguard/handshake.h"

namespace lumaq::wg {

namespace {

// Built from the string's pointer and length, so the calls below use the result in the same
// expression, while a temporary string made from a literal still lives.
Bytes text(const std::string& s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

std::array<uint8_t, 32> key0to31() {
  std::array<uint8_t, 32> k;
  for (int i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}

}  // namespace

// Expected values computed independently with python3's hashlib.blake2s and hmac.
TEST(WgCrypto, Blake2sVectors) {
  EXPECT_EQ(hexOf(hash({})), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
  EXPECT_EQ(hexOf(hash({text("abc")})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  EXPECT_EQ(hexOf(hash({text("a"), text("bc")})), hexOf(hash({text("abc")})));
  EXPECT_EQ(hexOf(mac(key0to31(), text("message"))), "2b75eb9c63ca8524ff53d01905b406eb");
}

TEST(WgCrypto, HmacAndKdfVectors) {
  const auto k = key0to31();
  EXPECT_EQ(hexOf(hmac(k, {text("WireGuard")})), "5415924543576b3f5ee867c94e1aab70586d33b32fae3fccd2c635b3e1d7198d");
  // 100 bytes exceed BLAKE2s's 64-byte block, so HMAC has to hash this key first; the 32-byte key
  // above is only padded.
  std::array<uint8_t, 100> longKey;
  for (size_t i = 0; i < longKey.size(); ++i) longKey[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(hexOf(hmac(longKey, {text("Wire"), text("Guard")})),
            "27e2783bbe0418733b41f953203368e342aabae567508501430166d5cd0d7e37");
  Key t1, t2, t3;
  kdf3(k, text("input"), t1, t2, t3);
  EXPECT_EQ(hexOf(t1.b), "87b7f70b24183c6db5dc4f6d9f4c47cdb203321aa2a0bef714896adb3107a040");
  EXPECT_EQ(hexOf(t2.b), "538a02e1eb2e31b7e4d4b82476d1fe2acf50085d3fb584537279195f5d1f5824");
  EXPECT_EQ(hexOf(t3.b), "9ad858025593be88de0f9442a589cfe84a88dc19e4753d93684d1c5efc4837f9");
  Key u1, u2;
  kdf2(k, text("input"), u1, u2);
  // Each output depends only on the inputs and the outputs before it, so asking for two must give
  // the first two of three.
  EXPECT_EQ(u1, t1);
  EXPECT_EQ(u2, t2);
}

TEST(WgCrypto, InitialChainingKeyAndHash) {
  EXPECT_EQ(hexOf(initialChainingKey().b), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
  EXPECT_EQ(hexOf(initialHash().b), "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
}

TEST(WgCrypto, DiffieHellmanAgreesAndRefusesTheZeroPoint) {
  const Key a = generatePrivateKey(), b = generatePrivateKey();
  Key ab, ba;
  ASSERT_TRUE(dh(a, publicKeyOf(b), ab));
  ASSERT_TRUE(dh(b, publicKeyOf(a), ba));
  EXPECT_EQ(ab, ba);
  Key shared;
  EXPECT_FALSE(dh(a, Key(), shared));
}

TEST(WgCrypto, AeadRoundTripAndForgery) {
  const Key k = generatePrivateKey();
  const std::string plain = "inner packet";
  std::vector<uint8_t> sealed(plain.size() + kTagSize);
  seal(k, 7, text(plain), text("ad"), sealed.data());
  std::string opened(plain.size(), '\0');
  ASSERT_TRUE(open(k, 7, sealed, text("ad"), reinterpret_cast<uint8_t*>(opened.data())));
  EXPECT_EQ(opened, plain);
  // Each refusal changes one input and keeps the rest right: here the counter, then the associated
  // data, then one bit of the ciphertext.
  EXPECT_FALSE(open(k, 8, sealed, text("ad"), reinterpret_cast<uint8_t*>(opened.data())));
  EXPECT_FALSE(open(k, 7, sealed, text("da"), reinterpret_cast<uint8_t*>(opened.data())));
  sealed[0] ^= 1;
  EXPECT_FALSE(open(k, 7, sealed, text("ad"), reinterpret_cast<uint8_t*>(opened.data())));
}

}  // namespace lumaq::wg
