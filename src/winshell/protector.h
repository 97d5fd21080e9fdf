#pragma once
// Sealing data for the current user. On Windows the key is the user's own
// data-protection key, which Windows keeps. On Linux the key is a per-user
// secret kept outside the data directory ($XDG_CONFIG_HOME/lumaq-customer),
// so a copied data directory does not open elsewhere.
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/protector.h"

namespace lumaq::winshell {

using Bytes = std::vector<uint8_t>;

inline constexpr std::string_view kEmptyData = "empty data";

// The core operation: seal (true) or open (false) under the user's key.
Result<Bytes> DPAPI(bool seal, std::span<const uint8_t> data);

#ifndef _WIN32
inline constexpr size_t kSealKeySize = 32;
using SealKey = std::array<uint8_t, kSealKeySize>;

inline constexpr std::string_view kSealedElsewhere = "the data was sealed for another user or is damaged";

// The same under a given key: a random nonce followed by the sealed bytes.
Result<Bytes> sealWith(const SealKey& key, std::span<const uint8_t> data);
Result<Bytes> openWith(const SealKey& key, std::span<const uint8_t> data);

// The user's key from the directory, made there (0700 directory, 0600 file)
// on first use; two processes making it at once end up with the same key.
Result<SealKey> loadOrMakeKey(const std::filesystem::path& dir);
#endif

// Holds no key material: every call reads the user's key.
class Protector final : public lumaq::Protector {
 public:
  Result<Bytes> Protect(std::span<const uint8_t> data) const override { return DPAPI(true, data); }
  Result<Bytes> Unprotect(std::span<const uint8_t> data) const override { return DPAPI(false, data); }
};

}  // namespace lumaq::winshell
