/*
 * Checks the text form of WireGuard keys: KeyPair, PublicKey and decodeKey must agree on 32 bytes
 * written as 44 characters of padded base64. textOf and textOfHex build inputs and expected texts
 * with libsodium alone, so the code under test is not measured against itself. Published X25519
 * vectors pin PublicKey, freshly made pairs check clamping and consistency, and a table fixes
 * which texts decodeKey takes and which it refuses.
 */
#include "tunnel/keys.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <optional>

#include "base/random.h"

namespace lumaq::tunnel {
namespace {

// The refusals tested here share this one text, whether the length, the alphabet or the padding is
// wrong.
constexpr char kBadKey[] = "a WireGuard key is 32 bytes, base64";

// ENCODED_LEN counts the terminating NUL that libsodium writes, so the last character is dropped:
// 32 bytes give 45, and a text of 44 remains.
std::string textOf(std::span<const uint8_t> bytes, int variant = sodium_base64_VARIANT_ORIGINAL) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  out.pop_back();
  return out;
}

std::string textOfHex(std::string_view hex) {
  std::array<uint8_t, 32> key{};
  size_t len = 0;
  // The length is checked as well, since a shorter hex text would decode without an error and
  // leave zeros at the end of the key.
  EXPECT_EQ(sodium_hex2bin(key.data(), key.size(), hex.data(), hex.size(), nullptr, &len, nullptr), 0);
  EXPECT_EQ(len, key.size());
  return textOf(key);
}

TEST(TunnelKeys, X25519TestVectors) {
  // RFC 7748, section 6.1. The private keys are not clamped: X25519 clamps them itself.
  const struct {
    const char* priv;
    const char* pub;
  } vectors[] = {
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
  };
  for (const auto& v : vectors) {
    auto pub = PublicKey(textOfHex(v.priv));
    ASSERT_TRUE(pub.has_value()) << pub.error().text();
    EXPECT_EQ(*pub, textOfHex(v.pub));
    EXPECT_EQ(hexOf(decodeKey(*pub).value()), v.pub);
  }
}

TEST(TunnelKeys, KeyPairIsClampedAndConsistent) {
  std::string previous;
  for (int i = 0; i < 32; ++i) {
    auto kp = KeyPair();
    ASSERT_TRUE(kp.has_value()) << kp.error().text();
    ASSERT_EQ(kp->privateKey.size(), 44u);
    ASSERT_EQ(kp->publicKey.size(), 44u);
    EXPECT_EQ(kp->privateKey.back(), '=');
    auto priv = decodeKey(kp->privateKey);
    ASSERT_TRUE(priv.has_value());
    // Clamping clears the low three bits of the first byte; in the last byte it clears the top bit
    // and sets the one below, which leaves 0x40 to 0x7F.
    EXPECT_EQ((*priv)[0] & 0x07, 0);
    EXPECT_GE((*priv)[31], 0x40);
    EXPECT_LE((*priv)[31], 0x7F);
    EXPECT_EQ(PublicKey(kp->privateKey), kp->publicKey);
    EXPECT_NE(kp->privateKey, previous);
    previous = kp->privateKey;
  }
}

TEST(TunnelKeys, DecodeKey) {
  std::array<uint8_t, 32> ones{};
  ones.fill(0xFF);
  const std::string key = textOf(ones);  // "//////...8=": every character alphabet-sensitive
  // 33 bytes encode to 44 characters without padding and 31 bytes to 44 with "==", so the length
  // of the text alone cannot tell either from a good key.
  std::array<uint8_t, 33> long33{};
  std::string lastBitSet = key;
  // Index 42 is the last character before the '='. 43 characters carry 258 bits and a key has 256,
  // so without this refusal several texts would stand for one key.
  lastBitSet[42] = '9';  // '8' carries two unused zero bits; '9' sets one of them

  const struct {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"as written", key, true},
      {"spaces and line breaks around", " \t\r\n" + key + "\n \r\n", true},
      {"unicode spaces around", "\u00a0\u3000" + key + "\u2028\u0085", true},
      {"line breaks inside",
       key.substr(0, 20) + "\r\n" + key.substr(20, 20) + "\n" + key.substr(40, 3) + "\r\n=", true},
      {"empty", "", false},
      {"white space only", " \n ", false},
      {"space inside", key.substr(0, 20) + " " + key.substr(20), false},
      {"tab inside", key.substr(0, 20) + "\t" + key.substr(20), false},
      {"NUL inside", key.substr(0, 20) + std::string(1, '\0') + key.substr(20), false},
      {"without its =", key.substr(0, 43), false},
      {"url-safe alphabet", textOf(ones, sodium_base64_VARIANT_URLSAFE), false},
      {"31 bytes", textOf(std::span(ones).first(31)), false},
      {"33 bytes", textOf(long33), false},
      {"= inside", key.substr(0, 20) + "=" + key.substr(20), false},
      {"== at the end", key + "=", false},
      {"non-zero unused bits", lastBitSet, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = decodeKey(c.text);
    if (c.ok) {
      ASSERT_TRUE(k.has_value()) << k.error().text();
      EXPECT_EQ(*k, ones);
    } else {
      ASSERT_FALSE(k.has_value());
      EXPECT_EQ(k.error().text(), kBadKey);
    }
  }
}

TEST(TunnelKeys, DecodedKeysKeepTheirBytesInOrder) {
  auto kp = KeyPair();
  ASSERT_TRUE(kp.has_value());
  for (const std::string& text : {kp->privateKey, kp->publicKey}) {
    auto key = decodeKey(text);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(textOf(*key), text);
  }
  // No byte value occurs twice, so any two bytes that change places show up in the hex.
  EXPECT_EQ(hexOf(decodeKey(textOfHex("000102030405060708090a0b0c0d0e0f10111213141516171819fafbfcfdfeff")).value()),
            "000102030405060708090a0b0c0d0e0f10111213141516171819fafbfcfdfeff");
  // "AAAA" is valid base64, but of three bytes only.
  for (const char* bad : {"", "AAAA"}) {
    auto key = decodeKey(bad);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().text(), kBadKey);
  }
  auto pub = PublicKey("");
  ASSERT_FALSE(pub.has_value());
  EXPECT_EQ(pub.error().text(), kBadKey);
}

}  // namespace
}  // namespace lumaq::tunnel
