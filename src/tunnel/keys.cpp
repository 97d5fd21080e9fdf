#include "tunnel/keys.h"

#include <sodium.h>

#include <span>

#include "base/random.h"
#include "base/white_space.h"
#include "base/wipe.h"
#include "platform/random.h"

namespace lumaq::tunnel {
namespace {

using Key = std::array<uint8_t, 32>;
static_assert(sizeof(Key) == crypto_scalarmult_BYTES && sizeof(Key) == crypto_scalarmult_SCALARBYTES);

constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
constexpr char kBadKey[] = "a WireGuard key is 32 bytes, base64";
// Line breaks inside a key are what a mail program or a wrapped text field
// adds; every other stray character is refused.
constexpr char kSkipped[] = "\r\n";

Status ready() {
  static const int status = sodium_init();
  if (status < 0) return fail("libsodium could not be initialised");
  return {};
}

Status readRandom(std::span<uint8_t> out) {
  if (auto ec = platform::fillRandom(out)) return fail(wrap("random source", sysError(ec)));
  return {};
}

std::string keyText(const Key& key) {
  char text[sodium_base64_ENCODED_LEN(sizeof(Key), kVariant)];
  sodium_bin2base64(text, sizeof text, key.data(), key.size(), kVariant);
  return text;
}

Result<std::string> publicOf(const Key& priv) {
  if (auto s = ready(); !s) return fail(s.error());
  Key pub{};
  if (crypto_scalarmult_base(pub.data(), priv.data()) != 0) return fail("x25519 failed");
  return keyText(pub);
}

}  // namespace

Result<KeyPairText> KeyPair() {
  Key priv{};
  WipeOnExit wiped(priv);
  if (auto s = readRandom(priv); !s) return fail(s.error());
  priv[0] &= 0xF8;
  priv[31] = (priv[31] & 0x7F) | 0x40;
  auto pub = publicOf(priv);
  if (!pub) return fail(pub.error());
  return KeyPairText{keyText(priv), std::move(*pub)};
}

Result<std::string> PublicKey(std::string_view privateKey) {
  auto priv = decodeKey(privateKey);
  if (!priv) return fail(priv.error());
  WipeOnExit wiped(*priv);
  return publicOf(*priv);
}

// A last character whose unused low bits are not zero is refused too, as
// wg(8) refuses it: a key has one spelling only.
Result<Key> decodeKey(std::string_view text) {
  text = trimWhiteSpace(text);
  // The decoder looks characters up in kSkipped with strchr, which would
  // also match a NUL byte.
  if (text.find('\0') != std::string_view::npos) return fail(kBadKey);
  Key key{};
  size_t len = 0;
  if (sodium_base642bin(key.data(), key.size(), text.data(), text.size(), kSkipped, &len, nullptr, kVariant) != 0 ||
      len != key.size()) {
    wipe(key);
    return fail(kBadKey);
  }
  return key;
}

}  // namespace lumaq::tunnel
