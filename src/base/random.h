#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace lumaq {

// Fills the buffer from the system's cryptographic source; the program ends
// at once if the source fails (there is no error result).
void randomBytes(std::span<uint8_t> out);

// 2n lowercase hexadecimal digits of n random bytes, high half first.
std::string randomHex(size_t n);

// Lowercase hex of the bytes, high half first.
std::string hexOf(std::span<const uint8_t> bytes);

}  // namespace lumaq
