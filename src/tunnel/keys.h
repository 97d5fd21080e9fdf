#pragma once
// WireGuard keys as text: standard base64 of the 32 bytes, with the closing
// "=". The tunnel device takes the bytes.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lumaq::tunnel {

struct KeyPairText {
  std::string privateKey, publicKey;
};

// A fresh clamped X25519 private key and its public key, both as key text.
Result<KeyPairText> KeyPair();

// The public key text that belongs to a private key text.
Result<std::string> PublicKey(std::string_view privateKey);

// The 32 bytes of a key text; white space around it is allowed, line breaks
// inside it are skipped. Fails with "a WireGuard key is 32 bytes, base64".
// The caller wipes the bytes of a private key when done with them.
Result<std::array<uint8_t, 32>> decodeKey(std::string_view text);

}  // namespace lumaq::tunnel
